// Splitting AND chains into their conjuncts and joining them again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include <sqlkit/ast.hpp>

namespace lumaret {
class AggregateRegistry;
}

namespace lumaret::rewriter {

// The conjuncts of an AND tree, left to right: an AND contributes those of its left operand, then those of
// its right; any other node (a parenthesised group, an OR, a NOT, ...) is one conjunct. Copies.
std::vector<sqlkit::Expr> flatten_and(const sqlkit::Expr& expr);

// The conjuncts of an AND tree, left to right as `flatten_and` gives them, but read (or changed) in place,
// without copying.
template <class E>
std::vector<E*> conjuncts_in_place(E& where) {
  std::vector<E*> conjuncts;
  std::vector<E*> pending{&where};
  while (!pending.empty()) {
    E* e = pending.back();
    pending.pop_back();
    if (auto* binary = e->template get_if<sqlkit::BinaryOp>(); binary && binary->op == sqlkit::BinaryOperator::And) {
      pending.push_back(binary->right.get());
      pending.push_back(binary->left.get());
    } else {
      conjuncts.push_back(e);
    }
  }
  return conjuncts;
}

// Whether the expression holds a subquery (EXISTS, IN, a scalar, ARRAY or ANY/ALL subquery), not looking into
// one.
bool contains_subquery(const sqlkit::Expr& expr);

// Whether `e` is made only of column references, literals, comparisons, AND, OR, NOT and the like: a
// condition that has one value per row, however often or wherever it is evaluated, and whose copy adds
// no parameter, subquery or call to the statement. Given `aggregates`, a call that it knows as an aggregate
// (no FILTER, WITHIN GROUP or OVER) over such operands counts too: one value per group.
bool plain_condition(const sqlkit::Expr& e, const AggregateRegistry* aggregates = nullptr);

// The left-deep AND chain of the list (`and_expr`); nothing for an empty list.
std::optional<sqlkit::Expr> rebuild_and(std::vector<sqlkit::Expr> exprs);

}  // namespace lumaret::rewriter
