/*
 * Compiles a policy constraint text in one fixed order: preprocess it, parse it as the single item
 * of a SELECT, reject it when anything surrounds the expression or when it certainly computes no
 * truth value, then decompose and normalise its aggregates. Columns, semiring and threshold are
 * all derived from that normalised expression, not from the text as written. The count(DISTINCT)
 * check and the syntax check stand apart from this chain and share only the parser with it.
 */
#include "policy_compile.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "parser.hpp"
#include "rewriter/comparison_spelling.hpp"
#include "rewriter/expr_parts.hpp"
#include "rewriter/scan_aggregates.hpp"
#include "sql/columns.hpp"
#include "sql/expr.hpp"

namespace lumaret {

namespace {

// Both overloads report an unsupported statement with the same opening, so every constraint
// failure reads alike; the second appends the reason after a colon.
RewriteError invalid_constraint(std::string_view sql) {
  return RewriteError::unsupported_statement(fmt::format("Invalid constraint SQL expression '{}'", sql));
}
RewriteError invalid_constraint(std::string_view sql, std::string_view reason) {
  return RewriteError::unsupported_statement(fmt::format("Invalid constraint SQL expression '{}': {}", sql, reason));
}

// What the expression computes when that is certainly not a truth value (arithmetic, a number or text, a
// count, sum or average), else nothing. Columns, casts, CASE and other calls may be boolean, and are left to
// the database.
std::optional<std::string_view> non_boolean_value(const sqlkit::Expr& expr) {
  // Parentheses are peeled first, so `((t.a + 1))` is judged as `t.a + 1`.
  const sqlkit::Expr* e = &expr;
  while (const auto* nested = e->get_if<sqlkit::Nested>()) e = nested->expr.get();
  using Op = sqlkit::BinaryOperator;
  if (const auto* binary = e->get_if<sqlkit::BinaryOp>()) {
    switch (binary->op) {
      case Op::Plus: case Op::Minus: case Op::Multiply: case Op::Divide: case Op::Modulo: case Op::IntDivide:
      case Op::Power: return "a number";
      case Op::Concat: return "a text";
      case Op::BitAnd: case Op::BitOr: case Op::BitXor: case Op::ShiftLeft: case Op::ShiftRight: return "a bit string";
      // Comparisons, AND, OR and the remaining operators may yield a truth value; `count(t.a) >=
      // 3` passes through here.
      default: return std::nullopt;
    }
  }
  // Any unary operator but NOT and Unpack, such as a minus sign, yields a number: `-t.a` is
  // rejected and `NOT t.a` is not.
  if (const auto* unary = e->get_if<sqlkit::UnaryOp>())
    return unary->op == sqlkit::UnaryOperator::Not || unary->op == sqlkit::UnaryOperator::Unpack
               ? std::nullopt
               : std::optional<std::string_view>("a number");
  if (e->is<sqlkit::NumberLit>()) return "a number";
  if (e->is<sqlkit::StringLit>()) return "a text";
  if (const auto* call = e->get_if<sqlkit::Function>()) {
    // Only a bare call to one of these three names counts; `count(t.a)` alone is rejected, while
    // other calls may be boolean.
    for (std::string_view name : {"count", "sum", "avg"})
      if (rewriter::is_plain_name(*call, name)) return "a number";
  }
  return std::nullopt;
}

// The query "SELECT <placeholder>" and nothing else; compared with a parsed query whose one item was taken.
sqlkit::Query bare_select_of_placeholder() {
  sqlkit::Select select;
  // The NULL literal matches what parse_constraint_expr swaps into the item it takes, so the two
  // queries compare equal exactly when nothing else was written.
  select.projection.push_back(sqlkit::UnnamedExpr{sqlkit::NullLit{}});
  sqlkit::Query query;
  query.body = sqlkit::SetExpr(std::move(select));
  return query;
}

}  // namespace

std::expected<sqlkit::Expr, RewriteError> parse_constraint_expr(std::string_view sql) {
  // A parser error of kind Sql contributes only its message; any other kind contributes its full
  // display text.
  auto statement = parse_select_of(sql);
  if (!statement) {
    const ParseError& error = statement.error();
    return std::unexpected(
        invalid_constraint(sql, error.kind() == ParseError::Kind::Sql ? error.message() : error.to_string()));
  }
  // A parameter would be bound by the host of each statement the policy is placed in, to a value of its choice.
  if (!sqlkit::parameters(*statement).empty())
    return std::unexpected(invalid_constraint(sql, "a policy constraint holds no parameter"));
  auto* query = statement->get_if<sqlkit::Query>();
  auto* select = query ? query->body->get_if<sqlkit::Select>() : nullptr;
  // `t.a, t.b` has two items and fails here, as does a body that is not a plain SELECT.
  if (!select || select->projection.size() != 1) return std::unexpected(invalid_constraint(sql));
  // An aliased item such as `t.a > 1 AS ok` is not an unnamed expression and fails.
  auto* item = std::get_if<sqlkit::UnnamedExpr>(&select->projection.front());
  if (!item) return std::unexpected(invalid_constraint(sql));
  // Everything but the one item must be absent: what stood around the expression would otherwise be
  // silently dropped from the policy.
  sqlkit::Expr expr = std::exchange(item->expr, sqlkit::NullLit{});
  // Built once on first use and only read afterwards.
  static const sqlkit::Query placeholder = bare_select_of_placeholder();
  if (!(*query == placeholder)) return std::unexpected(invalid_constraint(sql));
  return expr;
}

std::expected<ParsedPolicyConstraint, RewriteError> parse_policy_constraint_with_registry(
    std::string_view constraint, const AggregateRegistry& registry) {
  // The error messages below quote this preprocessed text, not the constraint as passed in.
  std::string sql = preprocess_policy_constraint(constraint);
  auto parsed = parse_constraint_expr(sql);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The boolean check runs on the parsed form before any normalisation, so it sees the aggregates
  // as written.
  if (auto value = non_boolean_value(*parsed)) {
    return std::unexpected(invalid_constraint(
        sql, fmt::format("a constraint must be a boolean condition, and this one computes {}", *value)));
  }

  // Composed aggregates are decomposed before comparisons are normalised; all the analyses below
  // read out.expr, the result of both steps.
  ParsedPolicyConstraint out{rewriter::normalize_aggregate_comparisons(
                                 rewriter::decompose_composed_aggregates_recursive(std::move(*parsed)), registry),
                             std::move(sql)};
  sql::visit_expr(out.expr, out.qualified_columns);
  UnqualifiedColumnCollector bare;
  bare.visit(out.expr);
  out.unqualified_columns = std::move(bare.columns);
  out.semiring = semiring_analysis_from_expr_with_registry(out.expr, registry);
  out.threshold = threshold_predicate_from_expr_with_registry(out.expr, registry);
  return out;
}

void UnqualifiedColumnCollector::visit(const sqlkit::Expr& expr) {
  // The callback's result decides whether the walk descends: a bare name is collected and ends its
  // branch.
  rewriter::walk_expr_parts(expr, [this](const sqlkit::Expr& node) {
    if (const auto* id = node.get_if<sqlkit::Ident>()) {
      columns.push_back(id->value);
      return false;
    }
    // Only IS NULL checks are descended into; other IS tests hide their columns.
    if (const auto* is = node.get_if<sqlkit::IsCheck>()) return is->kind == sqlkit::IsKind::Null;
    return node.is<sqlkit::UnaryOp>() || node.is<sqlkit::Nested>() || node.is<sqlkit::BinaryOp>() ||
           node.is<sqlkit::Function>();
  });
}

// `(count(DISTINCT t.a) <= 1)` matches; `count(t.a) = 1` without DISTINCT and `1 = count(DISTINCT
// t.a)` with the count on the right do not.
bool is_count_distinct_cardinality_one_check(const sqlkit::Expr& expr) {
  const sqlkit::Expr* e = &expr;
  while (const auto* nested = e->get_if<sqlkit::Nested>()) e = nested->expr.get();
  const auto* cmp = e->get_if<sqlkit::BinaryOp>();
  if (!cmp) return false;
  using Op = sqlkit::BinaryOperator;
  switch (cmp->op) {
    case Op::Gt: case Op::Lt: case Op::GtEq: case Op::LtEq: case Op::Eq: case Op::NotEq: break;
    default: return false;
  }
  const auto* call = cmp->left->get_if<sqlkit::Function>();
  if (!call || !call->args || call->args->duplicate != sqlkit::DuplicateTreatment::Distinct) return false;
  if (!rewriter::is_plain_name(*call, "count")) return false;
  const auto* one = cmp->right->get_if<sqlkit::NumberLit>();
  // The literal is compared as text, so `1.0` or `01` do not match.
  return one && one->text == "1";
}

std::optional<std::string> sql_expression_parse_error(std::string_view sql) {
  auto parsed = sql::parse_policy_expr_duckdb(sql);
  if (parsed) return std::nullopt;
  // Unlike parse_constraint_expr, the full display text is returned whatever the error's kind.
  return parsed.error().to_string();
}

}  // namespace lumaret
