// Policies whose failing rows go to a database function (KILL and UDF) wrap the SELECT block that reads
// their tables. The block's pass condition is computed once per output row in a CTE "t1", and the rows
// are routed by it:
//
//   kill wrap (the function "lumaret_kill"): passing rows are kept, every other row calls the kill function
//     SELECT * FROM (WITH t1 AS (SELECT items, pass AS __lumaret_policy_pass FROM ...)
//                    SELECT t1.c1, ..., t1.cn FROM t1
//                    WHERE t1.__lumaret_policy_pass OR CASE WHEN t1.__lumaret_policy_pass THEN true
//                                                          ELSE lumaret_kill() END) AS __lumaret_kill
//
//   tuple wrap (any other function f): passing rows are kept unchanged, every other row is handed to f,
//   whose result replaces it; a NULL result drops the row
//     SELECT * FROM (WITH t1 AS (...),
//                         t2 AS (SELECT t1.c1, ..., t1.cn FROM t1 WHERE t1.__lumaret_policy_pass),
//                         t3 AS (SELECT f(t1.c1, ..., t1.cn) AS __lumaret_resolved_row FROM t1
//                                WHERE t1.__lumaret_policy_pass IS NOT TRUE),
//                         t4 AS (SELECT __lumaret_resolved_row.c1, ..., __lumaret_resolved_row.cn FROM t3
//                                WHERE __lumaret_resolved_row IS NOT NULL)
//                    <t2's SELECT> UNION ALL <t4's SELECT>) AS __lumaret_tuple_resolution
//   With one output column c, t3 is SELECT f(t1.c) AS c ... and t4 is SELECT t3.c FROM t3 WHERE t3.c IS NOT NULL.
//
// A NULL pass condition is a failing row: the kill wrap calls the kill function for it and the tuple wrap
// hands it to f. The pass column's name gets a suffix ("_2", "_3", ...) when the block already has an
// output column of that name, so that a column of the query can never stand in for it.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "rewriter/limit_wrapper.hpp"

namespace lumaret::rewriter {

inline constexpr std::string_view KILL_WRAP_ALIAS = "__lumaret_kill";
inline constexpr std::string_view TUPLE_WRAP_ALIAS = "__lumaret_tuple_resolution";

// An unquoted identifier: a name the engine makes for its wrappers.
sqlkit::Ident wrapper_ident(std::string_view name);

// qualifier.column, `qualifier` a wrapper's CTE or column and `column` as the wrapped SELECT names it.
sqlkit::Expr wrapper_column(std::string_view qualifier, const sqlkit::Ident& column);

// The columns of a SELECT (its items aliased already) as a query wrapping it reads them.
struct WrapOutput {
  // One per item, in projection order.
  std::vector<sqlkit::Ident> names;
  // The same names, ASCII lower-cased: the names a column the wrapper adds must not take.
  absl::flat_hash_set<std::string> taken;
};

// The output columns of `select`, which the wrapper named `what` (in messages) returns. Refused: a
// projection that names no column or holds a wildcard (the wrapper could not name every column it
// returns) and two output columns of the same name.
std::expected<WrapOutput, RewriteError> wrap_output_columns(const sqlkit::Select& select, std::string_view what);

// The block wrapped for `function` with `pass` as its pass condition: the kill wrap when `function` is exactly
// "lumaret_kill", the tuple wrap otherwise. Unaliased computed items are aliased first. Refused: a block
// whose projection names no column or holds a wildcard (the wrapper could not name every column it
// returns) and one with two output columns of the same name.
std::expected<sqlkit::Select, RewriteError> wrap_select_with_tuple_resolution(sqlkit::Select select, sqlkit::Expr pass,
                                                                              std::string_view function);

// Whether the query's body is a SELECT that a kill or tuple wrap made.
bool is_row_resolution_wrap(const sqlkit::Query& query);

// After the body of `query` has been wrapped, its ORDER BY reads the wrapper, which returns only the output
// columns: each ORDER BY expression, or part of one, that is one of the wrapped SELECT's output expressions
// becomes that column's name, and each column reference that one output column returns unchanged becomes
// that column's name. Anything else is left as written (the database then reports a column it cannot
// find). Nothing happens when the body is not a wrap.
void remap_query_order_by_after_kill_wrap(sqlkit::Query& query);

}  // namespace lumaret::rewriter
