/*
 * Turns an expression text into one expression, parsing it as a SELECT and taking the first select
 * item, and compares expressions by their printed SQL. The two entry points share
 * `first_projection` and differ only in the wording table they pass and in how a parse failure is
 * reported: the constraint form keeps the parser's error, the policy form turns it into an
 * unsupported-statement refusal. `ExprKey` and `expr_key_matches_str` identify an expression by
 * its rendered text.
 */
#include "sql/expr.hpp"

#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "parser.hpp"
#include "sql/render.hpp"

namespace lumaret::sql {

namespace {

// The words that the two entry points put in their messages: "constraint" or "policy".
struct Wording {
  std::string_view statement;  // "constraint expression" / "policy expression"
  std::string_view empty;      // "empty constraint expression" / ...
  std::string_view projection; // "constraint projection" / ...
};

constexpr Wording CONSTRAINT_WORDING{"constraint expression", "empty constraint expression",
                                     "constraint projection"};
constexpr Wording POLICY_WORDING{"policy expression", "empty policy expression", "policy projection"};

// The first select item's expression of a statement parsed from "SELECT " + text.
std::expected<sqlkit::Expr, RewriteError> first_projection(sqlkit::Statement statement, const Wording& words) {
  // A statement that is not a query, or whose query body is not a plain SELECT (a set operation,
  // for one), falls through to the refusal below with the wording's statement text.
  auto* query = statement.get_if<sqlkit::Query>();
  auto* select = query ? query->body->get_if<sqlkit::Select>() : nullptr;
  if (!select) return refuse_statement(std::string(words.statement));
  if (select->projection.empty()) return refuse_statement(std::string(words.empty));
  sqlkit::SelectItem& item = select->projection.front();
  // The statement is owned here, so the expression is moved out of it; an alias on the item is
  // dropped.
  if (auto* unnamed = std::get_if<sqlkit::UnnamedExpr>(&item)) return std::move(unnamed->expr);
  if (auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item)) return std::move(aliased->expr);
  // Any other select item, such as a wildcard, is refused with its own SQL after the projection
  // word, e.g. "policy projection *".
  return std::unexpected(
      RewriteError::unsupported_statement(fmt::format("{} {}", words.projection, sqlkit::to_sql(item))));
}

}  // namespace

std::expected<sqlkit::Expr, RewriteError> parse_projection_expr(std::string_view text) {
  auto statement = parse_select_of(text);
  if (!statement) return std::unexpected(RewriteError(std::move(statement.error())));
  return first_projection(std::move(*statement), CONSTRAINT_WORDING);
}

std::expected<sqlkit::Expr, RewriteError> parse_policy_expr_duckdb(std::string_view text) {
  auto statement = parse_select_of(text);
  if (!statement) {
    const ParseError& error = statement.error();
    // A parse error of kind Sql contributes only its message; any other kind contributes its full
    // `to_string`.
    std::string detail = error.kind() == ParseError::Kind::Sql ? error.message() : error.to_string();
    return refuse_statement(fmt::format("policy expression: {}", detail));
  }
  return first_projection(std::move(*statement), POLICY_WORDING);
}

// The key holds only the rendered text, so its equality, ordering and hash all follow
// byte-equality of that text.
ExprKey::ExprKey(const sqlkit::Expr& expr) : text_(render_expr(expr)) {}

// Compares the two trees with the expression type's own equality, not by their rendered text.
bool expr_keys_equal(const sqlkit::Expr& a, const sqlkit::Expr& b) { return a == b; }

bool expr_key_matches_str(const sqlkit::Expr& expr, std::string_view text) { return render_expr(expr) == text; }

}  // namespace lumaret::sql
