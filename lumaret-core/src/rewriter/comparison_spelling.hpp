// One spelling for the aggregate comparisons of a policy constraint, so that every rewrite that looks for
// `aggregate op value` (the EXISTS and IN joins, thresholds, group checks) finds it however it was written.
#pragma once

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"

namespace lumaret::rewriter {

// The constraint with, through its AND, OR, NOT and parentheses:
//   - a comparison whose aggregate stands on the right only turned around: 1000 > sum(x) is sum(x) < 1000;
//   - NOT of a comparison that aggregates replaced by the opposite comparison, NOT NOT e by e;
//   - an aggregate BETWEEN two values without aggregates replaced by the two comparisons (ANDed; NOT
//     BETWEEN by their opposites, ORed);
//   - parentheses around a comparison, and around an AND under an AND, dropped.
// Each step gives the same value under three-valued logic (NULL stays NULL). What else is written stays.
sqlkit::Expr normalize_aggregate_comparisons(sqlkit::Expr constraint, const AggregateRegistry& registry);

}  // namespace lumaret::rewriter
