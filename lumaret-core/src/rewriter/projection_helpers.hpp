// Helpers over a grouped SELECT's projection and its policy filters, for the rewrites that join a SELECT
// with another query on its group keys. (The other helpers of this family live beside what they serve:
// `ensure_projection_aliases` in rewriter/projection, `select_is_aggregation` in query_analysis,
// `extract_policy_comparison_for_policy` in rewriter/policy_comparison.)
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "rewriter/context.hpp"

namespace lumaret {
class LumaretRewriter;
}

namespace lumaret::rewriter {

// One join key of a grouped SELECT: the output column name that both sides of a key join use, and the
// expression of the projected item that carries the key (a copy).
struct GroupByJoinSpec {
  std::string name;
  sqlkit::Expr expr;

  bool operator==(const GroupByJoinSpec&) const = default;
};

// The join keys of the SELECT's GROUP BY, in its order; none without GROUP BY. Each GROUP BY expression is
// found among the projected items (wildcards take no part): `GROUP BY k` the k-th item; else an item of the
// same printed SQL, named by its alias, its column's name or its SQL text; else, for a bare name, the item
// whose output name it is (ASCII case-insensitively), named as the GROUP BY writes it. ROLLUP, CUBE and
// GROUPING SETS have a key per expression they name, once. A GROUP BY expression that is not projected, GROUP
// BY ALL (see `name_group_by_all`) and grouping sets made by a modifier (WITH ROLLUP, CUBE, TOTALS) fail with
// "partial-push requires GROUP BY expressions to be projected in SELECT with stable output names".
std::expected<std::vector<GroupByJoinSpec>, RewriteError> group_by_join_specs(const sqlkit::Select& select);

// GROUP BY ALL written as the positions of the items it groups by: each item without an aggregate that
// reads a column (DuckDB leaves constants out). Refused where an item is a wildcard or holds a window, a
// subquery or a function of no column.
std::expected<void, RewriteError> name_group_by_all(sqlkit::Select& select, const AggregateRegistry& registry);

// `GROUP BY k`: the position k that an unsigned integer key names.
std::optional<std::size_t> positional_group_key(const sqlkit::Expr& key);

// The keys of a GROUP BY with ROLLUP, CUBE or GROUPING SETS as it writes them, each once, in order (the
// arguments of a GROUPING() call that tells its grouping sets apart); none for any other GROUP BY.
std::vector<sqlkit::Expr> grouping_set_keys(const sqlkit::Select& select);

// Applies the filters of the policies on the tables the SELECT names directly, but those in `handled`, as
// in an aggregating scope: a filter that aggregates goes into HAVING, one that reads single rows into WHERE.
// The policies are planned without a sink and outside any statement's summary.
std::expected<void, RewriteError> apply_policy_having(const LumaretRewriter& engine, sqlkit::Select& select,
                                                      const PolicyIdSet& handled);

}  // namespace lumaret::rewriter
