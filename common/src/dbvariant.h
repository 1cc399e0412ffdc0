#pragma once

// The common library is built as the agent's variant or the table-dropping
// utility's, never as neither or both: every switch between them tests
// KIV_VARIANT_UTILITY, and a target that defines neither fails here.
#if defined(KIV_VARIANT_UTILITY) == defined(KIV_VARIANT_AGENT)
#error "define exactly one of KIV_VARIANT_AGENT and KIV_VARIANT_UTILITY"
#endif

// The agent's and the table-dropping utility's builds of the database
// layer differ only in what is chosen here.
namespace KIVDbVariant {

// Write transactions take the write lock before their first query, so a
// snapshot can never go stale under them.
constexpr const char BEGIN_STATEMENT[] = "BEGIN IMMEDIATE";

} // namespace KIVDbVariant
