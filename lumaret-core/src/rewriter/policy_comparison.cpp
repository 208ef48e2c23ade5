/*
 * Splits a policy constraint into its printed left side, right side and operator text, and maps
 * between the six comparison operators and their texts. Both lookups scan the same table, so each
 * operator round-trips to the same text and back.
 */
#include "rewriter/policy_comparison.hpp"

#include <optional>
#include <utility>

#include "sql/render.hpp"

namespace lumaret::rewriter {

namespace {

using Op = sqlkit::BinaryOperator;

struct OperatorText {
  Op op;
  std::string_view text;
};

// Each operator and each text appears once, so the lookups are unambiguous; "<>" is not listed,
// and comparison_operator returns none for it.
constexpr OperatorText COMPARISONS[] = {{Op::Gt, ">"},    {Op::Lt, "<"}, {Op::GtEq, ">="},
                                        {Op::LtEq, "<="}, {Op::Eq, "="}, {Op::NotEq, "!="}};

}  // namespace

std::expected<PolicyComparison, RewriteError> extract_policy_comparison_for_policy(const PolicyStore& store,
                                                                                  std::size_t policy_id,
                                                                                  std::string_view constraint,
                                                                                  RewriteStatsCell* stats) {
  auto expr = store.constraint_expr(policy_id, constraint, stats);
  if (!expr) return std::unexpected(std::move(expr.error()));
  // Only the top-level node is checked: `a > 1 AND b < 2` is a binary operation with an AND
  // operator, so it passes here and fails below as an unsupported operator.
  const auto* binary = expr->get_if<sqlkit::BinaryOp>();
  if (!binary)
    return refuse_statement("partial-push policy constraint must be a comparison");
  if (auto text = comparison_text(binary->op))
    return PolicyComparison{sql::render_expr(*binary->left), sql::render_expr(*binary->right), *text};
  return std::unexpected(
      RewriteError::unsupported_statement("partial-push policy constraint uses unsupported comparison operator"));
}

std::optional<sqlkit::BinaryOperator> comparison_operator(std::string_view op) {
  for (const OperatorText& known : COMPARISONS)
    if (known.text == op) return known.op;
  return std::nullopt;
}

std::optional<std::string_view> comparison_text(sqlkit::BinaryOperator op) {
  for (const OperatorText& known : COMPARISONS)
    if (known.op == op) return known.text;
  return std::nullopt;
}

}  // namespace lumaret::rewriter
