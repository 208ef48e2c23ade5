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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "rewriter/context.hpp"
#include "rewriter/plan/actions.hpp"
#include "sql/dialect.hpp"

namespace lumaret {
class LumaretRewriter;
}

namespace lumaret::rewriter {

// The RELATION UDF check of one query: the RELATION UDF actions of its SELECT scope, planned on the body as
// written, and whether that SELECT aggregates.
struct RelationCheck {
  std::vector<PolicyResolutionAction> actions;
  bool aggregating = false;
};

// The RELATION UDF check of the query's SELECT scope, none when no such policy is active or the body is not
// a SELECT. It is planned on the body as written, before the body is rewritten: the rewrite may move the
// scope's tables behind filtered derived tables. Refused: a set-operation body whose operands a RELATION UDF
// policy covers, two such policies on one scope or one with a UDF policy, and a check where emptying the
// query would change what a write writes (`check_relation_resolution_place`).
std::expected<std::optional<RelationCheck>, RewriteError> plan_query_relation_resolution(
    const LumaretRewriter& engine, const sqlkit::Query& query, const RewriteContext& context);

// The query, its body rewritten, replaced by the wrap above for `check` and the checks that the body's SELECT
// makes over rows carried up to it (`RewriteContext::carried_relation_checks`), its wildcards expanded from
// the catalog; unchanged when there is no check. Refused as the plan refuses, and a body that a KILL or UDF
// policy has wrapped. On an error the query may be left unusable: the caller drops the statement.
std::expected<void, RewriteError> apply_query_relation_resolution(const LumaretRewriter& engine, sqlkit::Query& query,
                                                                  RelationCheck check, const RewriteContext& context);

// Refuses the RELATION UDF check of `action` on `query` where emptying the query would change what a write
// writes (`RewriteContext::in_write`), and inside a subquery expression where the database does not plan the
// check there (`plans_checks_in_subquery_expressions`).
std::expected<void, RewriteError> check_relation_resolution_place(const sqlkit::Query& query,
                                                                  const RewriteContext& context,
                                                                  const PolicyResolutionAction& action);

// The per-row violation flag of the pass conditions (one per policy): true unless every pass condition is
// true, so a NULL pass condition violates.
sqlkit::Expr combine_violation_exprs(std::vector<sqlkit::Expr> pass_conditions);

// Whether `flag`, never NULL, is true on some row: max(CASE WHEN flag THEN 1 ELSE 0 END) = 1, a form every
// dialect has (SQLite has no bool_or). `over_all_rows`: on each row, over every row of its SELECT, as a
// window (OVER ()) sees them. `one`, when given, stands for the 1 of a row where `flag` is true (an
// expression that yields 1 where it returns at all).
sqlkit::Expr any_row_true(sqlkit::Expr flag, bool over_all_rows = false,
                          std::optional<sqlkit::Expr> one = std::nullopt);

// The violation flag of one policy's pass condition in a SELECT scope: per row, and in a grouped SELECT
// (`aggregating`) per group, where the conditions that do not aggregate are checked on the group's rows
// (`split_grouped_filter`, whose refusal is returned).
std::expected<sqlkit::Expr, RewriteError> scope_violation(sqlkit::Expr pass, bool aggregating,
                                                          const AggregateRegistry& registry);

// The query wrapped so that `function`, given whether some row's `violation` flag is true, decides whether
// its rows are returned. The body must be a SELECT; two output columns of one name get names of their own
// inside the wrap and their names back outside it. A wildcard is kept on DuckDB (the engine's columns
// come first and the final SELECT returns the input's columns but those) and refused elsewhere. With `kept`,
// a condition the SELECT's rows must meet to be returned, the flag covers the rows it rejects too.
std::expected<sqlkit::Query, RewriteError> wrap_query_with_relation_resolution(sqlkit::Query query,
                                                                               sqlkit::Expr violation,
                                                                               std::string_view function,
                                                                               NameAllocator& names,
                                                                               SqlDialect dialect = SqlDialect::DuckDb,
                                                                               std::optional<sqlkit::Expr> kept = std::nullopt);

}  // namespace lumaret::rewriter
