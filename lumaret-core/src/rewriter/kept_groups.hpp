// A grouped SELECT that computes an aggregate that is costly per group (one that combines no partial results:
// a median, a quantile, a mode) beside a HAVING computes it only over the rows of the groups that HAVING's
// conditions (the first conjuncts, those of the statement) keep:
//
//   SELECT ... FROM t WHERE w AND (k IN (SELECT k FROM t WHERE w GROUP BY k HAVING h) OR k IS NULL)
//   GROUP BY k HAVING h AND <the policies' checks>
//
// A group that h keeps has all its rows there, so each of its aggregates keeps its value; a group h drops
// is dropped still. The NULL group is read whole. Made only where the copy means what the SELECT means: one
// table read by its name, grouped by one of its columns whose catalog type compares exactly as grouping
// tells values apart (`exact_comparison_class`), WHERE and HAVING made of the table's columns (no name of
// an item), literals, comparisons and (in HAVING) aggregate calls over them (`plain_condition`), no window,
// QUALIFY or sample.
#pragma once

#include <cstddef>

#include <sqlkit/ast.hpp>

namespace lumaret {
class AggregateRegistry;
class TableCatalog;
}  // namespace lumaret

namespace lumaret::rewriter {

// The first `narrowing` conjuncts of the HAVING of `select` narrow its rows, where a costly aggregate stands
// in its items or in the rest of its HAVING.
void read_only_kept_groups(sqlkit::Select& select, std::size_t narrowing, const AggregateRegistry& registry,
                           const TableCatalog& catalog);

}  // namespace lumaret::rewriter
