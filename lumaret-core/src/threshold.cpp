#include "threshold.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "identifiers.hpp"
#include "policy.hpp"
#include "policy_compile.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/expr_parts.hpp"
#include "sql/builders.hpp"
#include "sql/render.hpp"

namespace lumaret {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips a run of digits; returns how many there were.
std::size_t skip_digits(std::string_view text, std::size_t& i) {
  const std::size_t from = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  return i - from;
}

bool is_bound(ThresholdDirection d) {
  return d == ThresholdDirection::LowerBound || d == ThresholdDirection::UpperBound;
}

struct Comparison {
  ThresholdDirection direction;
  bool strict;
};

std::optional<Comparison> comparison_of(sqlkit::BinaryOperator op) {
  using Op = sqlkit::BinaryOperator;
  switch (op) {
    case Op::Gt: return Comparison{ThresholdDirection::LowerBound, true};
    case Op::GtEq: return Comparison{ThresholdDirection::LowerBound, false};
    case Op::Lt: return Comparison{ThresholdDirection::UpperBound, true};
    case Op::LtEq: return Comparison{ThresholdDirection::UpperBound, false};
    case Op::Eq: return Comparison{ThresholdDirection::Equal, true};
    case Op::NotEq: return Comparison{ThresholdDirection::NotEqual, true};
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<double> parse_threshold_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t mantissa = i;
  std::size_t digits = skip_digits(text, i);
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits += skip_digits(text, i);
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (skip_digits(text, i) == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  // from_chars takes no leading '+'; the sign is applied afterwards.
  double value = 0.0;
  const char* first = text.data() + mantissa;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec != std::errc{} || end != last || !std::isfinite(value)) return std::nullopt;
  return (mantissa > 0 && text[0] == '-') ? -value : value;
}

Dominance compare_thresholds(const ThresholdPredicate& recorded, const ThresholdPredicate& incoming) {
  if (!is_bound(recorded.direction) || recorded.direction != incoming.direction) return Dominance::Neither;
  const double o = recorded.value;
  const double n = incoming.value;
  const bool tie = std::fabs(o - n) < std::numeric_limits<double>::epsilon();
  // Of two lower bounds the larger one is stricter; of two upper bounds the smaller one.
  const bool lower = recorded.direction == ThresholdDirection::LowerBound;
  const bool recorded_stricter = lower ? o > n : o < n;
  const bool incoming_stricter = lower ? n > o : n < o;
  if (recorded_stricter || (tie && recorded.strict && !incoming.strict)) return Dominance::NewDominated;
  if (incoming_stricter || (tie && incoming.strict && !recorded.strict)) return Dominance::RecordedDominated;
  return Dominance::Neither;
}

std::string dominance_tables(const PolicyIr& policy) {
  std::vector<std::string> sources;
  sources.reserve(policy.sources.size());
  for (const std::string& source : policy.sources) sources.push_back(TableKey(source).as_str());
  std::ranges::sort(sources);
  // Each key with its length first, so that no two lists of keys give one text.
  std::string text;
  for (const std::string& source : sources) text += fmt::format("{}:{};", source.size(), source);
  if (policy.sink) text += fmt::format("sink {}", TableKey(*policy.sink).as_str());
  return text;
}

std::vector<bool> dominance_keep_flags(std::span<const DominanceEntry> entries) {
  std::vector<bool> keep(entries.size(), true);
  // Key (tables, expression, direction) -> position of the threshold currently recorded for it.
  std::map<std::tuple<std::string_view, std::string_view, ThresholdDirection>, std::size_t> recorded;
  for (std::size_t pos = 0; pos < entries.size(); ++pos) {
    const auto& incoming = entries[pos].threshold;
    if (!incoming || !is_bound(incoming->direction)) continue;
    auto [it, inserted] =
        recorded.try_emplace({entries[pos].tables, incoming->expression, incoming->direction}, pos);
    if (inserted) continue;
    switch (compare_thresholds(*entries[it->second].threshold, *incoming)) {
      case Dominance::NewDominated:
        keep[pos] = false;
        break;
      case Dominance::RecordedDominated:
        keep[it->second] = false;
        it->second = pos;
        break;
      case Dominance::Neither:
        break;
    }
  }
  return keep;
}

sqlkit::Expr threshold_key_expr(sqlkit::Expr expr, const AggregateRegistry& registry) {
  rewriter::walk_expr_parts(expr, [&registry](sqlkit::Expr& node) {
    if (auto* call = node.get_if<sqlkit::Function>()) {
      const std::string name = sql::function_name(*call);
      if (registry.is_aggregate_name(name)) call->name = sqlkit::ObjectName{{sqlkit::ident(normalize_name(name))}};
      return false;
    }
    return node.is<sqlkit::BinaryOp>() || node.is<sqlkit::UnaryOp>() || node.is<sqlkit::Nested>();
  });
  return expr;
}

std::optional<ThresholdPredicate> threshold_predicate_from_expr_with_registry(const sqlkit::Expr& expr,
                                                                            const AggregateRegistry& registry) {
  const auto* cmp = expr.get_if<sqlkit::BinaryOp>();
  if (!cmp) return std::nullopt;
  const auto comparison = comparison_of(cmp->op);
  if (!comparison || !cmp->right->is<sqlkit::NumberLit>()) return std::nullopt;
  const auto value = parse_threshold_number(sql::render_expr(*cmp->right));
  if (!value) return std::nullopt;
  return ThresholdPredicate{sql::render_expr(threshold_key_expr(*cmp->left, registry)), comparison->direction, *value,
                            comparison->strict};
}

std::optional<ThresholdPredicate> threshold_predicate_from_policy_constraint(std::string_view constraint) {
  auto expr = parse_constraint_expr(constraint);
  if (!expr) return std::nullopt;
  return threshold_predicate_from_expr_with_registry(*expr, AggregateRegistry::builtins(SqlDialect::DuckDb));
}

std::optional<ThresholdPredicate> policy_threshold(const PolicyIr& policy, std::optional<ThresholdPredicate> threshold) {
  if (!threshold || policy.source_aliases.empty()) return threshold;
  auto expr = parse_constraint_expr(threshold->expression);
  // A compared side that cannot be read again takes no part: not pruning is always safe.
  if (!expr) return std::nullopt;
  threshold->expression = sql::render_expr(rewriter::replace_source_alias_qualifiers(std::move(*expr), policy.source_aliases));
  return threshold;
}

std::optional<ThresholdPredicate> policy_threshold(const PolicyIr& policy) {
  return policy_threshold(policy, threshold_predicate_from_policy_constraint(policy.constraint));
}

std::vector<PolicyIr> prune_dominated_remove_policies(std::span<const PolicyIr> policies) {
  std::vector<std::optional<ThresholdPredicate>> thresholds(policies.size());
  std::vector<std::string> tables(policies.size());
  std::vector<DominanceEntry> entries(policies.size());
  for (std::size_t i = 0; i < policies.size(); ++i) {
    if (policies[i].on_fail.kind() != Resolution::Kind::Remove) continue;
    thresholds[i] = policy_threshold(policies[i]);
    tables[i] = dominance_tables(policies[i]);
    entries[i] = {thresholds[i] ? &*thresholds[i] : nullptr, tables[i]};
  }
  const std::vector<bool> keep = dominance_keep_flags(entries);
  std::vector<PolicyIr> kept;
  for (std::size_t i = 0; i < policies.size(); ++i) {
    if (keep[i]) kept.push_back(policies[i]);
  }
  return kept;
}

}  // namespace lumaret
