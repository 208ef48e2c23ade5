// QUALIFY in the dialects that have no such clause. The checks the rewrite makes over the windows of a SELECT
// go into its QUALIFY, which keeps the rows whose condition holds once the windows are computed; elsewhere
// than in DuckDB the SELECT becomes a derived table that computes the condition as a column, read by a
// SELECT that keeps the rows where it holds:
//
//   SELECT a, sum(x) OVER () AS w FROM t QUALIFY q ORDER BY a LIMIT 5
//   SELECT d.a, d.w FROM (SELECT a, sum(x) OVER () AS w, q AS __lumaret_qualify FROM t) AS d
//     WHERE d.__lumaret_qualify ORDER BY d.a LIMIT 5
//
// A DISTINCT, which comes after QUALIFY, goes to the outer SELECT; the query's ORDER BY reads the derived
// table (an item that no column returns is computed there as a hidden column). Refused: a SELECT whose
// columns cannot all be named (a wildcard), DISTINCT ON, and a SELECT DISTINCT ordered by a column it does
// not return.
#pragma once

#include <expected>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "rewriter/names.hpp"
#include "sql/dialect.hpp"

namespace lumaret::rewriter {

// Every SELECT of the statement that has a QUALIFY, written without it where `dialect` has none.
std::expected<void, RewriteError> qualify_as_filter(sqlkit::Statement& statement, SqlDialect dialect,
                                                    NameAllocator& names);

}  // namespace lumaret::rewriter
