/*
 * Rewrites a policy constraint's comparisons that are reached through AND, OR, NOT and
 * parentheses. Where only the right side aggregates, the operands are swapped so the aggregate
 * comes first. A BETWEEN over an aggregate becomes two comparisons, and NOT is pushed into
 * aggregate comparisons, BETWEEN and double negations. Normalizer holds only the aggregate
 * registry and calls itself on each part; AND and OR chains are followed along their left spine
 * without recursion. Parentheses left needless are dropped, and normalize_aggregate_comparisons
 * also strips those around the whole result.
 */
#include "rewriter/comparison_spelling.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace lumaret::rewriter {

namespace {

using sqlkit::BinaryOperator;
using sqlkit::Expr;

// The operator that compares the operands the other way round: a < b is b > a.
std::optional<BinaryOperator> turned(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Lt: return BinaryOperator::Gt;
    case BinaryOperator::Gt: return BinaryOperator::Lt;
    case BinaryOperator::LtEq: return BinaryOperator::GtEq;
    case BinaryOperator::GtEq: return BinaryOperator::LtEq;
    case BinaryOperator::Eq: return BinaryOperator::Eq;
    case BinaryOperator::NotEq: return BinaryOperator::NotEq;
    default: return std::nullopt;
  }
}

// The operator of NOT (a op b).
std::optional<BinaryOperator> opposite(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Lt: return BinaryOperator::GtEq;
    case BinaryOperator::GtEq: return BinaryOperator::Lt;
    case BinaryOperator::Gt: return BinaryOperator::LtEq;
    case BinaryOperator::LtEq: return BinaryOperator::Gt;
    case BinaryOperator::Eq: return BinaryOperator::NotEq;
    case BinaryOperator::NotEq: return BinaryOperator::Eq;
    default: return std::nullopt;
  }
}

// The six operators `turned` knows are exactly the comparisons; AND and every other binary
// operator are not.
bool is_comparison(const Expr& e) {
  const auto* binary = e.get_if<sqlkit::BinaryOp>();
  return binary && turned(binary->op);
}

const Expr& without_parentheses(const Expr& e) {
  const Expr* inner = &e;
  while (const auto* nested = inner->get_if<sqlkit::Nested>()) inner = nested->expr.get();
  return *inner;
}

Expr operation(Expr left, BinaryOperator op, Expr right) {
  return sqlkit::BinaryOp{std::move(left), op, std::move(right)};
}

class Normalizer {
 public:
  explicit Normalizer(const AggregateRegistry& registry) : registry_(registry) {}

  Expr operator()(Expr e) {
    if (auto* nested = e.get_if<sqlkit::Nested>()) {
      Expr inner = (*this)(std::move(*nested->expr));
      // Parentheses around a comparison go after normalizing, so (5 < SUM(x)) becomes SUM(x) > 5;
      // around anything else they stay.
      if (is_comparison(inner)) return inner;
      *nested->expr = std::move(inner);
      return e;
    }
    if (auto* op = e.get_if<sqlkit::BinaryOp>()) {
      if (op->op == BinaryOperator::And || op->op == BinaryOperator::Or) return chain(std::move(e), op->op);
      // The sides are only tested, not rewritten: 10 <= COUNT(*) becomes COUNT(*) >= 10, while
      // aggregates on both sides or neither leave it as is.
      const bool left = aggregates(*op->left);
      if (!left && aggregates(*op->right))
        if (auto other = turned(op->op)) return operation(std::move(*op->right), *other, std::move(*op->left));
      return e;
    }
    if (auto* between = e.get_if<sqlkit::Between>()) {
      // Example: SUM(x) NOT BETWEEN 1 AND 5 becomes (SUM(x) < 1 OR SUM(x) > 5). The OR keeps its
      // parentheses so it stays one operand under an AND.
      if (between->symmetric || !aggregates(*between->expr) || aggregates(*between->low) ||
          aggregates(*between->high))
        return e;
      const bool negated = between->negated;
      Expr value = std::move(*between->expr);
      Expr low = operation(value, negated ? BinaryOperator::Lt : BinaryOperator::GtEq, std::move(*between->low));
      Expr high = operation(std::move(value), negated ? BinaryOperator::Gt : BinaryOperator::LtEq,
                         std::move(*between->high));
      if (!negated) return operation(std::move(low), BinaryOperator::And, std::move(high));
      return sqlkit::Nested{operation(std::move(low), BinaryOperator::Or, std::move(high))};
    }
    if (auto* unary = e.get_if<sqlkit::UnaryOp>(); unary && unary->op == sqlkit::UnaryOperator::Not)
      return negation(std::move(e));
    return e;
  }

 private:
  bool aggregates(const Expr& e) const { return registry_.expr_contains_aggregate(e); }

  // A chain of one operator (a AND b AND c ...), its left spine followed without recursion, each operand
  // normalized.
  Expr chain(Expr e, BinaryOperator op) {
    // a AND b AND c is held as ((a AND b) AND c), so c and b are gathered down the spine and
    // rebuilt in reverse, keeping their order. A parenthesized operand or a different operator
    // ends the spine.
    std::vector<Expr> rights;
    Expr* left = &e;
    while (true) {
      auto* link = left->get_if<sqlkit::BinaryOp>();
      if (!link || link->op != op) break;
      rights.push_back(std::move(*link->right));
      left = link->left.get();
    }
    Expr out = conjunct((*this)(std::move(*left)), op);
    for (auto right = rights.rbegin(); right != rights.rend(); ++right)
      out = operation(std::move(out), op, conjunct((*this)(std::move(*right)), op));
    return out;
  }

  // An operand of AND or OR: an AND in parentheses under an AND needs none.
  static Expr conjunct(Expr e, BinaryOperator parent) {
    // Under AND, a parenthesized AND operand loses its parentheses; a bare AND and anything under
    // OR are left.
    if (parent != BinaryOperator::And) return e;
    if (const auto* inner = without_parentheses(e).get_if<sqlkit::BinaryOp>();
        inner && inner->op == BinaryOperator::And && !e.get_if<sqlkit::BinaryOp>())
      return Expr(without_parentheses(e));
    return e;
  }

  Expr negation(Expr e) {
    auto& unary = *e.get_if<sqlkit::UnaryOp>();
    // The three rewrites below work on this parenthesis-free copy and normalize it again.
    Expr operand = Expr(without_parentheses(*unary.expr));
    if (auto* between = operand.get_if<sqlkit::Between>()) {
      // An expandable BETWEEN is then expanded in its flipped form; any other stays as x NOT
      // BETWEEN a AND b.
      between->negated = !between->negated;
      return (*this)(std::move(operand));
    }
    if (auto* inner = operand.get_if<sqlkit::UnaryOp>(); inner && inner->op == sqlkit::UnaryOperator::Not)
      return (*this)(std::move(*inner->expr));
    if (auto* comparison = operand.get_if<sqlkit::BinaryOp>();
        comparison && opposite(comparison->op) && (aggregates(*comparison->left) || aggregates(*comparison->right))) {
      // Example: NOT (5 < COUNT(*)) becomes 5 >= COUNT(*), which the renewed pass turns into
      // COUNT(*) <= 5.
      comparison->op = *opposite(comparison->op);
      return (*this)(std::move(operand));
    }
    // What NOT keeps stays in its parentheses.
    Expr* kept = unary.expr.get();
    if (auto* nested = kept->get_if<sqlkit::Nested>()) kept = nested->expr.get();
    *kept = (*this)(std::move(*kept));
    return e;
  }

  const AggregateRegistry& registry_;
};

}  // namespace

Expr normalize_aggregate_comparisons(Expr constraint, const AggregateRegistry& registry) {
  Expr normalized = Normalizer(registry)(std::move(constraint));
  // At the top, parentheses around the whole constraint say nothing.
  if (normalized.get_if<sqlkit::Nested>()) return Expr(without_parentheses(normalized));
  return normalized;
}

}  // namespace lumaret::rewriter
