/*
 * Splits AND chains into conjuncts and joins them again, and classifies conditions: whether they
 * hold a subquery, and whether they are built only from row-level parts. flatten_and keeps the
 * written order of the conjuncts but not the tree's shape, since rebuild_and builds a left-deep
 * chain.
 */
#include "rewriter/helpers.hpp"

#include <fmt/format.h>

#include "aggregate_registry.hpp"
#include "rewriter/policy_comparison.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

std::vector<sqlkit::Expr> flatten_and(const sqlkit::Expr& expr) {
  // Walks with an explicit stack: AND chains can be as long as the SQL text allows.
  std::vector<sqlkit::Expr> out;
  std::vector<const sqlkit::Expr*> pending{&expr};
  while (!pending.empty()) {
    const sqlkit::Expr* e = pending.back();
    pending.pop_back();
    auto* op = e->get_if<sqlkit::BinaryOp>();
    if (op && op->op == sqlkit::BinaryOperator::And) {
      // The right side is pushed before the left so that the left is popped first. For example, (a
      // AND b) AND c yields a, b, c.
      pending.push_back(op->right.get());
      pending.push_back(op->left.get());
    } else {
      out.push_back(*e);
    }
  }
  return out;
}

bool contains_subquery(const sqlkit::Expr& expr) {
  // The callback answers false on a subquery node. Negating the walk's result turns "some node
  // answered false" into "contains a subquery".
  return !sql::walk_exprs(expr, [](const sqlkit::Expr& e) {
    // ANY/ALL counts only when its right side is a scalar-subquery node.
    const auto* any = e.get_if<sqlkit::AnyAll>();
    return !(e.is<sqlkit::Subquery>() || e.is<sqlkit::Exists>() || e.is<sqlkit::InSubquery>() ||
             e.is<sqlkit::ArraySubquery>() || (any && any->right->is<sqlkit::Subquery>()));
  });
}

bool plain_condition(const sqlkit::Expr& e, const AggregateRegistry* aggregates) {
  return sql::walk_exprs(e, [&](const sqlkit::Expr& x) {
    if (const auto* binary = x.get_if<sqlkit::BinaryOp>())
      return binary->op == sqlkit::BinaryOperator::And || binary->op == sqlkit::BinaryOperator::Or ||
             comparison_text(binary->op).has_value();
    if (const auto* unary = x.get_if<sqlkit::UnaryOp>()) return unary->op == sqlkit::UnaryOperator::Not;
    if (const auto* like = x.get_if<sqlkit::Like>())
      return (like->kind == sqlkit::LikeKind::Like || like->kind == sqlkit::LikeKind::ILike) && !like->escape;
    if (const auto* cast = x.get_if<sqlkit::Cast>())
      return cast->expr->is<sqlkit::StringLit>() || cast->expr->is<sqlkit::NumberLit>();
    if (const auto* call = x.get_if<sqlkit::Function>())
      return aggregates && aggregates->is_aggregate_call(*call) && !call->filter && !call->over &&
             call->within_group.empty() && !call->parameters;
    // Any node kind not listed, such as a CASE or a subquery, makes the whole expression not
    // plain.
    return x.is<sqlkit::Ident>() || x.is<sqlkit::CompoundIdentifier>() || x.is<sqlkit::NumberLit>() ||
           x.is<sqlkit::StringLit>() || x.is<sqlkit::BoolLit>() || x.is<sqlkit::NullLit>() ||
           x.is<sqlkit::TypedString>() || x.is<sqlkit::IsCheck>() || x.is<sqlkit::IsDistinctFrom>() ||
           x.is<sqlkit::InList>() || x.is<sqlkit::Between>() || x.is<sqlkit::Nested>();
  });
}

// An empty list gives nothing.
std::optional<sqlkit::Expr> rebuild_and(std::vector<sqlkit::Expr> exprs) { return sql::and_exprs(std::move(exprs)); }

}  // namespace lumaret::rewriter
