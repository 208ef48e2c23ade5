#include "rewriter/aggregates.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "policy_compile.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/scan_aggregates.hpp"
#include "semiring.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

using sqlkit::BinaryOperator;

const sqlkit::BinaryOp* binary_with(const sqlkit::Expr& e, BinaryOperator op) {
  const auto* binary = e.get_if<sqlkit::BinaryOp>();
  return binary && binary->op == op ? binary : nullptr;
}

bool is_comparison(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Gt:
    case BinaryOperator::Lt:
    case BinaryOperator::GtEq:
    case BinaryOperator::LtEq:
    case BinaryOperator::Eq:
    case BinaryOperator::NotEq:
      return true;
    default:
      return false;
  }
}

bool is_literal(const sqlkit::Expr& e) {
  return e.is<sqlkit::NumberLit>() || e.is<sqlkit::StringLit>() || e.is<sqlkit::BoolLit>() ||
         e.is<sqlkit::NullLit>() || e.is<sqlkit::TypedString>();
}

// count(DISTINCT ...) with an argument list, its name one unquoted part.
bool is_count_distinct_call(const sqlkit::Expr& e) {
  const auto* call = e.get_if<sqlkit::Function>();
  return call && call->args && call->args->duplicate == sqlkit::DuplicateTreatment::Distinct &&
         is_plain_name(*call, "count");
}

std::vector<AggregateAnalysis> non_distributive_analyses(const sqlkit::Expr& expr, const AggregateRegistry& registry) {
  std::vector<AggregateAnalysis> all;
  collect_aggregates(expr, registry, all);
  std::erase_if(all, [](const AggregateAnalysis& a) { return a.distributive; });
  return all;
}

// Qualifiers that name one of the scope's aliases go back to the base table the alias stands for, so that
// a scalar subquery over the base table reads its own columns.
sqlkit::Expr with_base_qualifiers(sqlkit::Expr expr, const AliasByBase& aliases) {
  rewrite_column_qualifiers(expr, aliases.inverted());
  return expr;
}

std::expected<sqlkit::Expr, RewriteError> scan_conjunct(sqlkit::Expr expr, const std::vector<std::string>& sources,
                                                        const RewriteContext& context, const AliasByBase& aliases,
                                                        bool scan_form) {
  const AggregateRegistry& registry = *context.registry;
  bool subqueries_allowed = !context.sink_table && !sources.empty();

  if (!scan_form && !is_count_distinct_cardinality_one_check(expr)) {
    auto row_level = transform_scan_aggregates(expr, registry);
    if (!row_level) return row_level;
    if (!registry.expr_contains_aggregate(*row_level)) {
      rewrite_column_qualifiers(*row_level, aliases);
      return row_level;
    }
  }

  std::vector<AggregateAnalysis> non_distributive = non_distributive_analyses(expr, registry);
  bool column_outside = expr_has_column_outside_aggregate(expr, false, registry);
  if (!non_distributive.empty()) {
    if (!subqueries_allowed || column_outside) {
      std::vector<std::string> texts;
      for (const AggregateAnalysis& a : non_distributive) texts.push_back(a.expression);
      return refuse_statement(
          fmt::format("non-distributive policy aggregate(s) require Partial-Push: {}", fmt::join(texts, ", ")));
    }
    bool all_scan = std::ranges::all_of(non_distributive, [&](const AggregateAnalysis& a) {
      return registry.is_scan_transformable(a.function_name);
    });
    if (all_scan) {
      auto row_level = transform_scan_aggregates(expr, registry);
      if (!row_level) return row_level;
      if (!registry.expr_contains_aggregate(*row_level)) return with_base_qualifiers(std::move(*row_level), aliases);
    }
    return scalar_policy_subquery_expr(with_base_qualifiers(std::move(expr), aliases), sources);
  }

  bool has_aggregate = registry.expr_contains_aggregate(expr);
  if (scan_form) {
    if (!subqueries_allowed || column_outside || !has_aggregate) return expr;
    return scalar_policy_subquery_expr(with_base_qualifiers(std::move(expr), aliases), sources);
  }
  if (!subqueries_allowed || column_outside || !has_aggregate || is_count_distinct_threshold_comparison(expr))
    return transform_scan_aggregates(std::move(expr), registry);
  if (is_count_distinct_not_unique_check(expr)) return sqlkit::Expr(sqlkit::BoolLit{false});
  return scalar_policy_subquery_expr(with_base_qualifiers(std::move(expr), aliases), sources);
}

std::expected<sqlkit::Expr, RewriteError> scalar_subquery_over_one_source(sqlkit::Expr expr,
                                                                          const std::vector<std::string>& sources) {
  std::vector<std::string> tables = referenced_source_tables(expr, sources);
  if (tables.size() == 1) return sql::scalar_subquery(std::move(expr), tables.front());
  if (tables.empty() && sources.size() == 1) return sql::scalar_subquery(std::move(expr), sources.front());
  return std::unexpected(
      RewriteError::unsupported_statement("non-distributive multi-source aggregate predicate requires Partial-Push"));
}

}  // namespace

std::expected<sqlkit::Expr, RewriteError> scan_policy_expr(sqlkit::Expr expr, const std::vector<std::string>& sources,
                                                           const RewriteContext& context, const AliasByBase& aliases,
                                                           bool scan_form) {
  // AND and OR are taken apart and each side converted on its own, left first.
  for (BinaryOperator op : {BinaryOperator::And, BinaryOperator::Or}) {
    const auto* binary = binary_with(expr, op);
    if (!binary) continue;
    auto left = scan_policy_expr(*binary->left, sources, context, aliases, scan_form);
    if (!left) return left;
    auto right = scan_policy_expr(*binary->right, sources, context, aliases, scan_form);
    if (!right) return right;
    if (op == BinaryOperator::And) return sql::and_expr(std::move(*left), std::move(*right));
    return sqlkit::Expr(sqlkit::BinaryOp{std::move(*left), BinaryOperator::Or, std::move(*right)});
  }
  return scan_conjunct(std::move(expr), sources, context, aliases, scan_form);
}

std::expected<sqlkit::Expr, RewriteError> scalar_policy_subquery_expr(sqlkit::Expr expr,
                                                                      const std::vector<std::string>& sources) {
  if (const auto* conjunction = binary_with(expr, BinaryOperator::And)) {
    auto left = scalar_policy_subquery_expr(*conjunction->left, sources);
    if (!left) return left;
    auto right = scalar_policy_subquery_expr(*conjunction->right, sources);
    if (!right) return right;
    return sql::and_expr(std::move(*left), std::move(*right));
  }
  if (const auto* comparison = expr.get_if<sqlkit::BinaryOp>(); comparison && is_comparison(comparison->op)) {
    std::vector<std::string> left = referenced_source_tables(*comparison->left, sources);
    std::vector<std::string> right = referenced_source_tables(*comparison->right, sources);
    if (left.size() == 1 && right.size() == 1) {
      if (left.front() != right.front())
        return sqlkit::Expr(sqlkit::BinaryOp{sql::scalar_subquery(*comparison->left, left.front()), comparison->op,
                                             sql::scalar_subquery(*comparison->right, right.front())});
      return sql::scalar_subquery(std::move(expr), left.front());
    }
  }
  return scalar_subquery_over_one_source(std::move(expr), sources);
}

std::vector<std::string> referenced_source_tables(const sqlkit::Expr& expr, const std::vector<std::string>& sources) {
  std::set<std::string> names;
  for (const std::string& source : sources) names.insert(ascii_lower(source));
  std::set<std::string> found;
  walk_exprs_pruned(expr, [&](const sqlkit::Expr& e) {
    const auto* compound = e.get_if<sqlkit::CompoundIdentifier>();
    if (!compound) return true;
    if (compound->parts.size() >= 2) {
      std::string first = ascii_lower(compound->parts.front().value);
      if (names.contains(first)) found.insert(std::move(first));
    }
    return false;
  });
  return {found.begin(), found.end()};
}

std::vector<std::string> non_distributive_aggregates(const sqlkit::Expr& expr, const AggregateRegistry& registry) {
  std::vector<std::string> texts;
  for (AggregateAnalysis& a : non_distributive_analyses(expr, registry)) texts.push_back(std::move(a.expression));
  return texts;
}

bool expr_has_column_outside_aggregate(const sqlkit::Expr& expr, bool inside, const AggregateRegistry& registry) {
  std::vector<std::pair<const sqlkit::Expr*, bool>> stack{{&expr, inside}};
  while (!stack.empty()) {
    auto [e, in_aggregate] = stack.back();
    stack.pop_back();
    if (e->is<sqlkit::Ident>() || e->is<sqlkit::CompoundIdentifier>()) {
      if (!in_aggregate) return true;
      continue;
    }
    if (const auto* call = e->get_if<sqlkit::Function>()) {
      bool arguments_inside = in_aggregate || registry.is_aggregate_call(*call);
      if (call->args) {
        for (const sqlkit::FunctionArg& arg : call->args->args)
          if (const auto* value = std::get_if<sqlkit::Expr>(&arg.value)) stack.emplace_back(value, arguments_inside);
        for (const sqlkit::OrderByExpr& item : call->args->order_by) stack.emplace_back(&item.expr, arguments_inside);
      }
      for (const sqlkit::OrderByExpr& item : call->within_group) stack.emplace_back(&item.expr, arguments_inside);
      if (call->filter) stack.emplace_back(call->filter->get(), false);
      continue;
    }
    sql::for_each_child_expr(*e, [&](const sqlkit::Expr& child) { stack.emplace_back(&child, in_aggregate); });
  }
  return false;
}

bool is_count_distinct_threshold_comparison(const sqlkit::Expr& expr) {
  const auto* comparison = expr.get_if<sqlkit::BinaryOp>();
  if (!comparison) return false;
  switch (comparison->op) {
    case BinaryOperator::Gt:
    case BinaryOperator::Lt:
    case BinaryOperator::GtEq:
    case BinaryOperator::LtEq:
      break;
    default:
      return false;
  }
  return is_count_distinct_call(*comparison->left) && is_literal(*comparison->right);
}

bool is_count_distinct_not_unique_check(const sqlkit::Expr& expr) {
  if (!is_count_distinct_cardinality_one_check(expr)) return false;
  const sqlkit::Expr* inner = &expr;
  if (const auto* nested = inner->get_if<sqlkit::Nested>()) inner = nested->expr.get();
  return binary_with(*inner, BinaryOperator::NotEq) != nullptr;
}

}  // namespace lumaret::rewriter
