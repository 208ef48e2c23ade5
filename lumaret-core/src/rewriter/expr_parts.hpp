// A pre-order walk over the parts of an expression that the constraint rewrites look through, without
// recursion: operator chains of any length (a AND b AND c ...) cannot exhaust the stack.
#pragma once

#include <algorithm>
#include <type_traits>
#include <variant>
#include <vector>

#include <sqlkit/ast.hpp>

namespace lumaret::rewriter {

// Visits `root` and, wherever `visit` returns true for a node, that node's parts in written order:
// both sides of a binary operation, the operand of a unary operation, of a parenthesised expression and of an
// IS test, every part of a CASE (operand, each condition followed by its result, ELSE), and the expression
// arguments of a call (positional and named; not its FILTER or window). `visit` may replace the node it is
// given before answering; the walk then goes into the parts of the replacement. `E` is `sqlkit::Expr` or
// `const sqlkit::Expr`.
template <class E, class Visit>
void walk_expr_parts(E& root, Visit&& visit) {
  static_assert(std::is_same_v<std::remove_const_t<E>, sqlkit::Expr>);
  std::vector<E*> pending{&root};
  while (!pending.empty()) {
    E* node = pending.back();
    pending.pop_back();
    if (!visit(*node)) continue;
    const auto first_part = static_cast<std::ptrdiff_t>(pending.size());
    const auto push = [&pending](E& part) { pending.push_back(&part); };
    if (auto* op = node->template get_if<sqlkit::BinaryOp>()) {
      push(*op->left);
      push(*op->right);
    } else if (auto* op = node->template get_if<sqlkit::UnaryOp>()) {
      push(*op->expr);
    } else if (auto* nested = node->template get_if<sqlkit::Nested>()) {
      push(*nested->expr);
    } else if (auto* is = node->template get_if<sqlkit::IsCheck>()) {
      push(*is->expr);
    } else if (auto* c = node->template get_if<sqlkit::Case>()) {
      if (c->operand) push(**c->operand);
      for (auto& when : c->whens) {
        push(when.condition);
        push(when.result);
      }
      if (c->else_result) push(**c->else_result);
    } else if (auto* call = node->template get_if<sqlkit::Function>()) {
      if (call->args) {
        for (auto& arg : call->args->args) {
          if (auto* value = std::get_if<sqlkit::Expr>(&arg.value)) push(*value);
        }
      }
    }
    // Parts were pushed in written order; the last pushed is taken first, so turn them around.
    std::reverse(pending.begin() + first_part, pending.end());
  }
}

}  // namespace lumaret::rewriter
