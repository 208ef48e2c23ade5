/*
 * Reads a policy constraint's top-level AND equalities into a dimension join plan. A stack-based
 * walk goes down the AND chain, through parentheses, and hands each equality to a callback from
 * left to right. Each equality is then sorted. A dimension column equal to a source column, or to
 * min/max of one, becomes that dimension's join condition. Two dimension columns become an edge.
 * compile_dimension_join_plan returns none at once when the policy names no dimensions.
 */
#include "rewriter/dimension_plan.hpp"

#include <utility>

#include <sqlkit/printer.hpp>

#include "text.hpp"

namespace lumaret::rewriter {

namespace {

using sqlkit::Expr;

// (dimension key, copy of the operand) when `operand` is a dimension column.
std::optional<std::pair<TableKey, Expr>> dimension_equality_side(const Expr& operand, const PolicyTableNames& names) {
  auto dimension = names.dimension_of(operand);
  if (!dimension) return std::nullopt;
  return std::pair<TableKey, Expr>(std::move(*dimension), operand);
}

// The dimension joined by `left = right` and its join condition, dimension column first.
std::optional<std::pair<TableKey, Expr>> dimension_equality_pair(const Expr& left, const Expr& right,
                                                                 const PolicyTableNames& names) {
  // Both orders are tried, so `t.k = d.k` and `d.k = t.k` both give a condition with the dimension
  // column on the left.
  for (auto [dimension_side, source_side] : {std::pair{&left, &right}, std::pair{&right, &left}}) {
    auto dimension = dimension_equality_side(*dimension_side, names);
    if (!dimension) continue;
    if (auto source = source_join_equivalence_expr(*source_side, names)) {
      Expr condition = sqlkit::binary(std::move(dimension->second), sqlkit::BinaryOperator::Eq, std::move(*source));
      return std::pair<TableKey, Expr>(std::move(dimension->first), std::move(condition));
    }
  }
  return std::nullopt;
}

// Reads the equalities among the top-level conjuncts of `constraint` into the plan.
void collect_dimension_join_graph(const Expr& constraint, const PolicyTableNames& names, DimensionJoinPlan& plan) {
  for_each_top_level_equality(constraint, [&](const Expr& l, const Expr& r) {
    if (auto join = dimension_equality_pair(l, r, names)) {
      // try_emplace keeps the first condition found for a dimension; a later equality pairing it
      // with a source is dropped entirely, not turned into an edge.
      plan.joins.try_emplace(std::move(join->first), std::move(join->second));
      return;
    }
    auto left = names.dimension_of(l);
    auto right = names.dimension_of(r);
    // Reached only when no side pairs a dimension with a source; an equality between two source
    // columns, or a dimension and a constant, is ignored.
    if (left && right)
      plan.edges.push_back(
          DimensionJoinEdge{sqlkit::binary(l, sqlkit::BinaryOperator::Eq, r), std::move(*left), std::move(*right)});
  });
}

}  // namespace

namespace {

// `E` is `Expr` or `const Expr`.
template <class E, class F>
void each_top_level_equality(E& constraint, F& f) {
  // An explicit stack, left to right: the AND chain may be very long.
  std::vector<E*> pending{&constraint};
  while (!pending.empty()) {
    E* e = pending.back();
    pending.pop_back();
    if (auto* nested = e->template get_if<sqlkit::Nested>()) {
      pending.push_back(nested->expr.get());
      continue;
    }
    auto* op = e->template get_if<sqlkit::BinaryOp>();
    // Any other node (OR, NOT, a function) ends its branch, so equalities beneath it are never
    // reported.
    if (op == nullptr) continue;
    if (op->op == sqlkit::BinaryOperator::And) {
      // Right is pushed before left so left pops first: for `a AND (b AND c)` the callback sees a,
      // b, c in order.
      pending.push_back(op->right.get());
      pending.push_back(op->left.get());
    } else if (op->op == sqlkit::BinaryOperator::Eq) {
      f(*op->left, *op->right);
    }
  }
}

}  // namespace

void for_each_top_level_equality(const Expr& constraint, absl::FunctionRef<void(const Expr&, const Expr&)> f) {
  each_top_level_equality(constraint, f);
}

void for_each_top_level_equality(Expr& constraint, absl::FunctionRef<void(Expr&, Expr&)> f) {
  each_top_level_equality(constraint, f);
}

std::optional<Expr> source_join_equivalence_expr(const Expr& operand, const PolicyTableNames& names) {
  // A source column stands for itself; otherwise only min or max whose first argument is a source
  // column qualifies, e.g. `max(t.k)` gives `t.k`.
  if (names.source_of(operand)) return operand;
  const auto* call = operand.get_if<sqlkit::Function>();
  if (call == nullptr || !call->args || call->args->args.empty()) return std::nullopt;
  // The name is lower-cased, so MIN and Max match as well.
  const std::string name = ascii_lower(sqlkit::to_sql(call->name));
  if (name != "min" && name != "max") return std::nullopt;
  const auto* first = std::get_if<Expr>(&call->args->args.front().value);
  if (first == nullptr || !names.source_of(*first)) return std::nullopt;
  return *first;
}

std::optional<DimensionJoinPlan> compile_dimension_join_plan(const Expr& constraint, const PolicyTableNames& names) {
  // With dimensions present, a plan is returned even when no equality qualifies, leaving both
  // joins and edges empty.
  if (!names.has_dimensions()) return std::nullopt;
  DimensionJoinPlan plan;
  collect_dimension_join_graph(constraint, names, plan);
  return plan;
}

}  // namespace lumaret::rewriter
