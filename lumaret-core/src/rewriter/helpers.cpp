#include "rewriter/helpers.hpp"

#include <fmt/format.h>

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
      pending.push_back(op->right.get());
      pending.push_back(op->left.get());
    } else {
      out.push_back(*e);
    }
  }
  return out;
}

bool contains_subquery(const sqlkit::Expr& expr) {
  return !sql::walk_exprs(expr, [](const sqlkit::Expr& e) {
    const auto* any = e.get_if<sqlkit::AnyAll>();
    return !(e.is<sqlkit::Subquery>() || e.is<sqlkit::Exists>() || e.is<sqlkit::InSubquery>() ||
             e.is<sqlkit::ArraySubquery>() || (any && any->right->is<sqlkit::Subquery>()));
  });
}

std::optional<sqlkit::Expr> rebuild_and(std::vector<sqlkit::Expr> exprs) { return sql::and_exprs(std::move(exprs)); }

}  // namespace lumaret::rewriter
