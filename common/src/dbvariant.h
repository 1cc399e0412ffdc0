#pragma once

// The agent's and the table-dropping utility's builds of the database
// layer differ only in what is chosen here.
namespace KIVDbVariant {

#if defined(KIV_VARIANT_UTILITY)
// The utility takes the write lock before its first query.
constexpr const char BEGIN_STATEMENT[] = "BEGIN IMMEDIATE";
#else
constexpr const char BEGIN_STATEMENT[] = "BEGIN";
#endif

} // namespace KIVDbVariant
