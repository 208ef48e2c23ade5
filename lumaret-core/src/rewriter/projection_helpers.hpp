// Helpers over a grouped SELECT's projection and its policy filters, for the rewrites that join a SELECT
// with another query on its group keys. (The other helpers of this family live beside what they serve:
// `ensure_projection_aliases` in rewriter/projection, `select_is_aggregation` in query_analysis,
// `extract_policy_comparison_for_policy` in rewriter/policy_comparison.)
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <sqlkit/ast.hpp>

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

// The join keys of the SELECT's GROUP BY, in its order; none for GROUP BY ALL or no GROUP BY. Each GROUP BY
// expression is found among the projected items (wildcards take no part): first an item of the same printed
// SQL, named by its alias, its column's name or its SQL text; else, for a bare name, the item whose output
// name it is (ASCII case-insensitively), named as the GROUP BY writes it. A GROUP BY expression that is not
// projected, and grouping sets made by a modifier (WITH ROLLUP, CUBE, TOTALS), fail with "partial-push
// requires GROUP BY expressions to be projected in SELECT with stable output names".
std::expected<std::vector<GroupByJoinSpec>, RewriteError> group_by_join_specs(const sqlkit::Select& select);

// Applies the filters of the policies on the tables the SELECT names directly, but those in `handled`, as
// in an aggregating scope: a filter that aggregates goes into HAVING, one that reads single rows into WHERE.
// The policies are planned without a sink and outside any statement's summary.
std::expected<void, RewriteError> apply_policy_having(const LumaretRewriter& engine, sqlkit::Select& select,
                                                      const PolicyIdSet& handled);

}  // namespace lumaret::rewriter
