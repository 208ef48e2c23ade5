// The row-level form of a policy constraint, for a scope that does not aggregate: aggregates replaced by
// their row-level forms where that removes them, otherwise the aggregate part evaluated over the whole source
// table by a scalar subquery; NOT UNIQUE checks become FALSE; a constraint that cannot be enforced in place
// is refused with an error asking for the partial-push strategy.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "identifiers.hpp"
#include "policy_store/compiled_policy.hpp"
#include "rewriter/context.hpp"

namespace lumaret::rewriter {

// The row-level predicate of `expr` for a policy with `sources`. `aliases` maps base tables to the aliases
// the scope uses (qualifiers of a scalar subquery are turned back to base tables through its inverse);
// `scan_form` says that `expr` is the policy's stored row-level form.
std::expected<sqlkit::Expr, RewriteError> scan_policy_expr(sqlkit::Expr expr, const std::vector<std::string>& sources,
                                                           const RewriteContext& context, const AliasByBase& aliases,
                                                           bool scan_form);

// `transform_scan_aggregates` of `expr` for the statement's dialect: on SQLite with the column types of the
// catalog, a qualifier that is one of `aliases` read as its base table.
std::expected<sqlkit::Expr, RewriteError> row_level_form(sqlkit::Expr expr, const RewriteContext& context,
                                                         const AliasByBase& aliases);

// The aggregate predicates of `expr` evaluated by scalar subqueries over the sources they read.
std::expected<sqlkit::Expr, RewriteError> scalar_policy_subquery_expr(sqlkit::Expr expr,
                                                                      const std::vector<std::string>& sources);

// The policy's sources (ASCII lower-cased) that qualify column references of `expr`, sorted by bytes.
std::vector<std::string> referenced_source_tables(const sqlkit::Expr& expr, const std::vector<std::string>& sources);

// The printed calls of the registered aggregates of `expr` that are not distributive, in the order found.
std::vector<std::string> non_distributive_aggregates(const sqlkit::Expr& expr, const AggregateRegistry& registry);

// Whether the policy's constraint aggregates, so that a SELECT that groups checks it per group; a
// constraint that did not parse counts as aggregating.
bool policy_constraint_aggregates(const CompiledPolicy& policy, const AggregateRegistry& registry);

// True when a window call (OVER) occurs in `expr`, up to subqueries.
bool expr_contains_window_call(const sqlkit::Expr& expr);

// Whether the aggregate's value stays the same when some of its rows are read twice: the built-in min, max,
// bool_and and bool_or, without FILTER.
bool repeat_insensitive_aggregate(const sqlkit::Function& call, const AggregateRegistry& registry);

// Over several groups (or over a window), the aggregate of all their rows from each group's value `value`:
// sums and counts are summed (a count of no group being 0), min, max, bool_and and bool_or taken again;
// none for any other aggregate, a declared one and a DISTINCT one. With `over`, the merging aggregate is
// a window call.
std::optional<sqlkit::Expr> merged_aggregate(const sqlkit::Function& call, sqlkit::Expr value,
                                             const AggregateRegistry& registry,
                                             const sqlkit::WindowType* over = nullptr);

// The windows of the aggregate window calls (sum(x) OVER (...), ...) of a SELECT's items and QUALIFY,
// distinct by their text, in the order found: each shows a value computed over several of its rows.
std::vector<sqlkit::WindowType> select_aggregate_windows(const sqlkit::Select& select,
                                                         const AggregateRegistry& registry);

// The windows over which a SELECT shows aggregates: those of its items and QUALIFY
// (`select_aggregate_windows`) and, where it is the body of the query being rewritten, those of the query's
// ORDER BY. A policy is checked over each as over the windows of its items.
std::vector<sqlkit::WindowType> scope_aggregate_windows(const sqlkit::Select& select, const RewriteContext& context);

// The aggregate windows of a query's ORDER BY, with the SELECT that is its body (none where the body is no
// SELECT or the ORDER BY has none).
OrderedWindows order_by_aggregate_windows(sqlkit::Query& query, const AggregateRegistry& registry);

// Whether a SELECT's items or QUALIFY call a window function.
bool select_has_window_calls(const sqlkit::Select& select);

// Whether the query's ORDER BY calls a window function.
bool order_by_has_window_call(const sqlkit::Query& query);

// Whether a SELECT's items or QUALIFY call a window function that is no aggregate (row_number, lag, ...).
bool select_has_other_window_calls(const sqlkit::Select& select, const AggregateRegistry& registry);

// Whether every column that a SELECT's items read outside window calls lies inside an expression that
// every one of `windows` partitions by: then each row it returns shows only values of its partitions, and
// no value of a single row.
bool select_items_read_only_partitions(const sqlkit::Select& select, const std::vector<sqlkit::WindowType>& windows);

// A group check (its columns all inside aggregates) over the rows of `window` instead of a group: each
// aggregate call gets the window. Over the groups of a SELECT that groups (`over_groups`), each aggregate's
// values are merged over the window (`merged_aggregate`); an aggregate whose values cannot be merged is
// refused.
std::expected<sqlkit::Expr, RewriteError> windowed_check(const sqlkit::Expr& check, const sqlkit::WindowType& window,
                                                         bool over_groups, const AggregateRegistry& registry);

// A filter of a SELECT that groups, split by what each conjunct (looking through AND and parentheses)
// checks: a conjunct without aggregates checks the rows before they are grouped, one whose columns all sit
// inside aggregates checks each group. A conjunct that reads a column outside every aggregate besides an
// aggregate checks neither and is refused.
struct GroupedFilterParts {
  std::optional<sqlkit::Expr> rows;
  std::optional<sqlkit::Expr> groups;
};
std::expected<GroupedFilterParts, RewriteError> split_grouped_filter(const sqlkit::Expr& filter,
                                                                     const AggregateRegistry& registry);
// The same, its parts moved out of `filter`.
std::expected<GroupedFilterParts, RewriteError> split_grouped_filter(sqlkit::Expr&& filter,
                                                                     const AggregateRegistry& registry);

// True when a column reference occurs outside every aggregate call (its arguments, FILTER and ORDER BY
// being inside it).
bool column_outside_aggregate_calls(const sqlkit::Expr& expr, const AggregateRegistry& registry);

}  // namespace lumaret::rewriter
