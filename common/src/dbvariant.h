#pragma once

// The agent's and the table-dropping utility's builds of the database
// layer differ only in what is chosen here.
namespace KIVDbVariant {

// Write transactions take the write lock before their first query, so a
// snapshot can never go stale under them.
constexpr const char BEGIN_STATEMENT[] = "BEGIN IMMEDIATE";

} // namespace KIVDbVariant
