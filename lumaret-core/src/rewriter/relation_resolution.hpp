// A RELATION UDF policy judges a query's result as a whole: a user function, handed one flag that says
// whether some row of the result violates the policy, decides whether the result is returned. After a
// query's body has been rewritten, its result rows are computed once into a CTE together with a per-row
// violation flag, the flags are aggregated in a one-row CTE, where the user function is called once, and
// the rows come back only when it returned true:
//
//   WITH <the query's own CTEs>,
//        __lumaret_relation_input AS (SELECT items, (pass) IS NOT TRUE AS __lumaret_relation_violation
//                                     FROM ... [ORDER BY ... LIMIT ...]),
//        __lumaret_relation_agg AS (SELECT f(max(CASE WHEN __lumaret_relation_input.__lumaret_relation_violation
//                                                   THEN 1 ELSE 0 END) = 1) AS __lumaret_relation_allowed
//                                   FROM __lumaret_relation_input HAVING count(1) > 0)
//   SELECT __lumaret_relation_input.c1, ..., __lumaret_relation_input.cn
//   FROM __lumaret_relation_input CROSS JOIN __lumaret_relation_agg
//   WHERE __lumaret_relation_agg.__lumaret_relation_allowed [ORDER BY the query's order, read from the CTE]
//
// A row whose pass condition is NULL counts as violating. The function is called once, and only when the
// result has rows; it gets true when some row violates, else false. Names the wrap adds get a suffix
// ("_2", ...) where the query already uses them.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "rewriter/context.hpp"
#include "sql/dialect.hpp"

namespace lumaret {
class LumaretRewriter;
}

namespace lumaret::rewriter {

// Applies the RELATION UDF policy of the query's SELECT scope to the whole query, replacing it by the
// wrap above. `original_body`, when given, is the query's body as it stood before it was rewritten: the
// scope is planned on it, since the rewrite may move the scope's tables behind filtered derived tables.
// A set-operation body whose operands a RELATION UDF policy covers is refused; so are two such policies,
// and one whose scope a KILL or UDF policy has wrapped. On an error the query is unchanged.
std::expected<void, RewriteError> apply_query_relation_resolution(const LumaretRewriter& engine, sqlkit::Query& query,
                                                                  const RewriteContext& context,
                                                                  const sqlkit::SetExpr* original_body = nullptr);

// The per-row violation flag of the pass conditions (one per policy): true unless every pass condition is
// true, so a NULL pass condition violates.
sqlkit::Expr combine_violation_exprs(std::vector<sqlkit::Expr> pass_conditions);

// The violation flag of one policy's pass condition in a SELECT scope: per row, and in a grouped SELECT
// (`aggregating`) per group, where the conditions that do not aggregate are checked on the group's rows
// (`split_grouped_filter`, whose refusal is returned).
std::expected<sqlkit::Expr, RewriteError> scope_violation(sqlkit::Expr pass, bool aggregating,
                                                          const AggregateRegistry& registry);

// The query wrapped so that `function`, given whether some row's `violation` flag is true, decides whether
// its rows are returned. The body must be a SELECT; two output columns of one name get names of their own
// inside the wrap and their names back outside it. A wildcard is kept on DuckDB (the engine's columns
// come first and the final SELECT returns the input's columns but those) and refused elsewhere.
std::expected<sqlkit::Query, RewriteError> wrap_query_with_relation_resolution(sqlkit::Query query,
                                                                               sqlkit::Expr violation,
                                                                               std::string_view function,
                                                                               SqlDialect dialect = SqlDialect::DuckDb);

}  // namespace lumaret::rewriter
