// Which tables a statement reads and writes, and how often each table is named directly in a SELECT.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <sqlkit/ast.hpp>

#include "identifiers.hpp"
#include "policy_store/policy_store.hpp"

namespace lumaret {

// The key of a table named in a statement: the identifier values of its parts (without their quotes,
// whatever the quote style), joined with "." and normalised. `"Orders"`, `orders`, [orders] and orders
// have the same key.
TableKey statement_table_key(const sqlkit::ObjectName& name);

// The base tables the statement reads or writes: a query's body and CTE bodies; an INSERT's target and
// source query; an UPDATE's target, joins and FROM clause; a MERGE's target and source; a DELETE's target
// and USING clause; the bodies of the statement-level CTEs of an INSERT, UPDATE, DELETE or MERGE. Empty for
// every other statement.
TableKeySet statement_table_keys(const sqlkit::Statement& statement);

// The table the statement writes: the target of an INSERT; the target table of an UPDATE or a MERGE (a
// target that is not a named table gives its one base table, or none when it reads several).
std::optional<TableKey> statement_sink_key(const sqlkit::Statement& statement);

// The named tables of the SELECT's FROM items and joins (nested joins included), each counted under its
// name as printed, ASCII lower-cased. Derived tables, table functions and subqueries are not counted.
absl::flat_hash_map<std::string, std::size_t> direct_source_occurrence_counts(const sqlkit::Select& select);

}  // namespace lumaret
