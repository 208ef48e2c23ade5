// Column references of an expression, and the output names of a dimension subquery.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>
#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "identifiers.hpp"

namespace lumaret::sql {

// Pushes every column reference of two or more parts in `e` onto `out`, in walk order (each node before
// its children, children as written), duplicates kept. Every expression form is walked, up to (not into)
// subqueries; single-part names are not reported.
void visit_expr(const sqlkit::Expr& e, std::vector<QualifiedColumn>& out);

// Calls `f` for every bare column name of `e`, in walk order: every single-part name up to (not into)
// subqueries, except the parameters of an enclosing lambda and unquoted words that SQL reserves (CURRENT_DATE,
// USER, ...), which name no column.
void for_each_bare_column(sqlkit::Expr& e, absl::FunctionRef<void(sqlkit::Expr&)> f);
void for_each_bare_column(const sqlkit::Expr& e, absl::FunctionRef<void(const sqlkit::Expr&)> f);

// The SELECT block of a query body, looking through parenthesised queries (whose own WITH, ORDER BY and
// limits are dropped). Any other body fails with "dimension subquery must be a SELECT, got {}".
std::expected<sqlkit::Select, RewriteError> select_from_set_expr(sqlkit::SetExpr body);

// The normalised output names of a dimension subquery, in projection order, parsed with DuckDB. Fails with
// the parser's error, or when the text is no query, its body no SELECT, an item neither aliased nor a
// column reference, an item a wildcard, or the projection empty.
std::expected<std::vector<std::string>, RewriteError> collect_query_projection_column_names(std::string_view sql);

}  // namespace lumaret::sql
