// Row-level forms of aggregate constraints, and the decomposition of averages into a sum over a count.
//
// A query that does not aggregate reads a policy's source rows one at a time; there the constraint needs
// what each aggregate amounts to over a single row: the sum of one row is its value, the count of one row
// is 1 when the value is not null, the array of one row is a one-element array.
#pragma once

#include <expected>
#include <string_view>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "sql/sqlite_affinity.hpp"

namespace lumaret::rewriter {

// The call's printed name is `name` ignoring ASCII case: one unquoted part, so neither qualified nor quoted.
bool is_plain_name(const sqlkit::Function& call, std::string_view name);

// sum(a) / count(a) for avg(a), DISTINCT and FILTER kept on both calls; NULL stands for a missing argument.
// The division is DuckDB's, which is exact; printed for another dialect it is lowered into an exact one.
// A windowed call (OVER) is returned unchanged.
sqlkit::Expr avg_as_sum_over_count(sqlkit::Function call);

// True when `left` / `right` is sum(a) / count(a) (unqualified names, any ASCII case) over one argument text.
bool is_sum_count_quotient(const sqlkit::Expr& left, const sqlkit::Expr& right);

// Every avg / mean call (unqualified, any ASCII case, not windowed) rewritten by `avg_as_sum_over_count`,
// looking through operators, parentheses, CASE and call arguments.
sqlkit::Expr decompose_composed_aggregates_recursive(sqlkit::Expr expr);

// The row-level form of a constraint: count(DISTINCT a) = 1 as a whole becomes a IS NOT NULL; everywhere
// else every aggregate call that has a row-level form is replaced by it. Calls without one stay, so the
// result may still aggregate. Never fails today; the error channel is the callers' contract.
//
// `sqlite_types` is given where the form is printed for SQLite, with the declared types of the columns it
// knows. There an aggregate's value has no affinity, while a column or cast of its argument may: compared
// with a number, '5' < 9 holds for a text column and not for its max(). Over one row, sum, total and an
// average are the argument made a number (`a * 1`; a text that reads as none is 0), the other aggregates the
// argument without its affinity (`+a`), wherever the argument may hold text (`sql::may_have_sqlite_text_affinity`).
std::expected<sqlkit::Expr, RewriteError> transform_scan_aggregates(sqlkit::Expr expr,
                                                                    const AggregateRegistry& registry,
                                                                    const sql::ColumnTypeLookup* sqlite_types = nullptr);

// The replacement walk of `transform_scan_aggregates`: every expression form is looked through, up to
// subqueries; an aggregate call becomes its row-level form (`transform_scan_aggregate_function`) or stays
// whole when it has none; a sum-over-count division (an average) over one row is its argument, unless a
// call of it is filtered or windowed (then it is kept whole).
sqlkit::Expr transform_scan_aggregates_recursive(sqlkit::Expr expr, const AggregateRegistry& registry,
                                                const sql::ColumnTypeLookup* sqlite_types = nullptr);

// The row-level form of one call, or the call unchanged when it has none. The aggregate is identified by
// the registry entry its name resolves to; an aggregate the catalog or the host declared has no row-level
// form, and neither has a call with FILTER or OVER.
sqlkit::Expr transform_scan_aggregate_function(sqlkit::Function call, const AggregateRegistry& registry);

}  // namespace lumaret::rewriter
