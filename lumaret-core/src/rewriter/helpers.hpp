// Splitting AND chains into their conjuncts and joining them again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include <sqlkit/ast.hpp>

namespace lumaret::rewriter {

// The conjuncts of an AND tree, left to right: an AND contributes those of its left operand, then those of
// its right; any other node (a parenthesised group, an OR, a NOT, ...) is one conjunct. Copies.
std::vector<sqlkit::Expr> flatten_and(const sqlkit::Expr& expr);

// Whether the expression holds a subquery (EXISTS, IN, a scalar, ARRAY or ANY/ALL subquery), not looking into
// one.
bool contains_subquery(const sqlkit::Expr& expr);

// The left-deep AND chain of the list (`and_expr`); nothing for an empty list.
std::optional<sqlkit::Expr> rebuild_and(std::vector<sqlkit::Expr> exprs);

}  // namespace lumaret::rewriter
