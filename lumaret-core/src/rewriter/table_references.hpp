// Table references: what every table name of a statement denotes, settled before the statement is
// analysed, so that the analysis and the rewrite find each policy table where the database reads it.
//
// The rewrite knows a policy table by its name. Every reference that the database would read otherwise than
// that name says is made plain first, and every read that the rewrite cannot see is refused:
// - A CTE named like a policy table is no policy table: it is renamed, and each reference to it takes the new
//   name with the old one as its alias. Visibility follows the database: a CTE is seen by the later CTEs of
//   its WITH, by the query and its subqueries (until a nested WITH names another), by itself only in the last
//   operand of the UNION of a WITH RECURSIVE; a name that only some databases would bind to the CTE is taken
//   for the table.
// - A table named with another schema qualification than a policy's (main.orders against orders): with a
//   catalog whose search path or default schema settles both names, read under the policy's spelling when
//   they denote one table (and printed as written); otherwise refused when it may be the policy table.
// - A policy table with a column alias list, or read by PIVOT, UNPIVOT or SUMMARIZE outside any SELECT:
//   replaced by the derived table (SELECT * FROM t) AS alias, which the rewrite filters under the table's
//   own column names. What PIVOT, UNPIVOT and SUMMARIZE read (at any depth) may carry only REMOVE policies
//   without aggregates: the rewrite cannot check an aggregate over the groups they make.
// - Table functions and functions that read a table named by an argument or run SQL text (per dialect,
//   rewriter/table_functions), and the catalog relations that hold other tables' values: refused when they
//   read, or may read, a policy table, or when an argument that would name the table is not a literal.
#pragma once

#include <expected>

#include <sqlkit/ast.hpp>

#include "catalog.hpp"
#include "diagnostics.hpp"
#include "policy_store/policy_store.hpp"
#include "sql/dialect.hpp"

namespace lumaret::rewriter {

// Changes the statement in place as above, or refuses it. SQL text that a function runs becomes the text
// printed from the statement that was checked; the result is true when that changed some text, and the
// statement must then be returned as printed: the text that came in is no longer what was checked. A
// statement with no reference to a name that a policy uses, and no SQL text, comes back unchanged.
std::expected<bool, RewriteError> resolve_table_references(sqlkit::Statement& statement, const PolicyStore& store,
                                                           const TableCatalog& catalog, SqlDialect dialect);

}  // namespace lumaret::rewriter
