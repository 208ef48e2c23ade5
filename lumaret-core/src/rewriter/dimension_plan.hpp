// How a policy's dimensions join the query, read once from its constraint: an equality between a dimension
// column and a source column says on what the dimension joins the sources; an equality between columns of
// two dimensions says how those dimensions join each other.
//
// The rewriter turns these equalities into INNER JOIN conditions, which drop every row they do not hold
// for. So only equalities that every accepted row satisfies qualify: those that are top-level AND conjuncts
// of the constraint (looking through parentheses). An equality under OR, NOT, IS NULL, CASE or a function
// argument is not a join key.
//
// Which table a column belongs to follows the one rule of policy_store/column_table.hpp.
#pragma once

#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <sqlkit/ast.hpp>

#include "identifiers.hpp"
#include "policy_store/column_table.hpp"

namespace lumaret::rewriter {

// An equality between two dimension columns, as written; `left` and `right` are the dimension keys of its
// two sides (they may be equal).
struct DimensionJoinEdge {
  sqlkit::Expr condition;
  TableKey left;
  TableKey right;

  bool operator==(const DimensionJoinEdge&) const = default;
};

struct DimensionJoinPlan {
  // Per dimension key, the equality that joins it to the sources, dimension column on the left. The first
  // equality found for a dimension wins.
  absl::flat_hash_map<TableKey, sqlkit::Expr> joins;
  // Equalities between dimensions, in constraint order.
  std::vector<DimensionJoinEdge> edges;

  bool operator==(const DimensionJoinPlan&) const = default;
};

// Calls `f(left, right)` for each equality among the top-level conjuncts of `constraint` (looking through
// parentheses), left to right: the equalities that every row the constraint accepts satisfies.
void for_each_top_level_equality(const sqlkit::Expr& constraint,
                                 absl::FunctionRef<void(const sqlkit::Expr&, const sqlkit::Expr&)> f);
void for_each_top_level_equality(sqlkit::Expr& constraint, absl::FunctionRef<void(sqlkit::Expr&, sqlkit::Expr&)> f);

// The source column that `operand` stands for in a join: a source column itself, or min / max of one (its
// first argument; further arguments are ignored). None for anything else.
std::optional<sqlkit::Expr> source_join_equivalence_expr(const sqlkit::Expr& operand, const PolicyTableNames& names);

// The plan of a policy whose table names are `names` (see PolicyTableNames::for_policy); none when the
// policy has neither dimension tables nor dimension subqueries. Never fails.
std::optional<DimensionJoinPlan> compile_dimension_join_plan(const sqlkit::Expr& constraint,
                                                             const PolicyTableNames& names);

}  // namespace lumaret::rewriter
