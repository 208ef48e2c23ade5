// Expression texts to expressions, and the identity of an expression by its printed text.
//
// An expression text is never parsed on its own: it is parsed as the statement "SELECT " + text with the
// DuckDB dialect, whatever the dialect of the statement being rewritten, and the first item is taken.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"

namespace lumaret::sql {

// For policy constraints and the engine's own fragments. Errors: `Parse` (the parser's failure, or several
// statements), or `Unsupported` "constraint expression" (not a plain SELECT), "empty constraint expression",
// "constraint projection {}" (a wildcard). Clauses after the first item are ignored; its alias is dropped.
std::expected<sqlkit::Expr, RewriteError> parse_projection_expr(std::string_view text);

// For the validation and analysis of policy expressions. Every error is `Unsupported`: "policy expression:
// {}" (the parser's message, or "expected exactly one SQL statement" for several statements), "policy
// expression", "empty policy expression", "policy projection {}".
std::expected<sqlkit::Expr, RewriteError> parse_policy_expr_duckdb(std::string_view text);

// The printed SQL of an expression: two expressions are the same exactly when these texts are byte-equal.
class ExprKey {
 public:
  explicit ExprKey(const sqlkit::Expr& expr);
  static ExprKey from_expr(const sqlkit::Expr& expr) { return ExprKey(expr); }

  const std::string& as_str() const { return text_; }
  bool operator==(const ExprKey&) const = default;
  auto operator<=>(const ExprKey&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const ExprKey& k) {
    return H::combine(std::move(h), k.text_);
  }

 private:
  std::string text_;
};

bool expr_keys_equal(const sqlkit::Expr& a, const sqlkit::Expr& b);
bool expr_key_matches_str(const sqlkit::Expr& expr, std::string_view text);

}  // namespace lumaret::sql

template <>
struct std::hash<lumaret::sql::ExprKey> {
  std::size_t operator()(const lumaret::sql::ExprKey& k) const { return std::hash<std::string>{}(k.as_str()); }
};
