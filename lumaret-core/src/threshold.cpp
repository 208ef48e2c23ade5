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

#include "catalog.hpp"
#include "identifiers.hpp"
#include "policy.hpp"
#include "policy_compile.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/expr_parts.hpp"
#include "sql/builders.hpp"
#include "sql/decimal_literals.hpp"
#include "sql/render.hpp"
#include "sql/sqlite_affinity.hpp"
#include "text.hpp"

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

DecimalParts decimal_parts(std::string_view text) {
  DecimalParts out;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.negative = text[i++] == '-';
  long long point = 0;  // digits before the decimal point
  bool after_point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      after_point = true;
      continue;
    }
    if (out.digits.empty() && text[i] == '0') {
      if (after_point) --point;  // a leading zero after the point moves the point
      continue;
    }
    out.digits.push_back(text[i]);
    if (!after_point) ++point;
  }
  long long written = 0;
  if (i < text.size()) {
    ++i;
    const bool minus = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Beyond this an exponent makes no finite double, and the text is no threshold.
    for (; i < text.size(); ++i) written = std::min(written * 10 + (text[i] - '0'), 1'000'000'000LL);
    if (minus) written = -written;
  }
  while (!out.digits.empty() && out.digits.back() == '0') out.digits.pop_back();
  if (out.digits.empty()) return DecimalParts{};
  out.exponent = point + written;
  return out;
}

int compare_decimal_parts(const DecimalParts& x, const DecimalParts& y) {
  auto sign = [](const DecimalParts& d) { return d.digits.empty() ? 0 : d.negative ? -1 : 1; };
  if (sign(x) != sign(y)) return sign(x) < sign(y) ? -1 : 1;
  if (sign(x) == 0) return 0;
  int magnitude = 0;
  if (x.exponent != y.exponent) magnitude = x.exponent < y.exponent ? -1 : 1;
  else if (int c = x.digits.compare(y.digits); c != 0) magnitude = c < 0 ? -1 : 1;
  return sign(x) * magnitude;
}

int compare_decimal_texts(std::string_view a, std::string_view b) {
  return compare_decimal_parts(decimal_parts(a), decimal_parts(b));
}

namespace {

// A number of the decimal grammar read as a binary float of type F, rounded to the nearest.
template <class F>
std::optional<F> nearest_float(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  F value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Out of range: an infinity or zero, which a database reads otherwise (or refuses).
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

int compare_literals_as_read(std::string_view a, std::string_view b) {
  const int order = compare_decimal_texts(a, b);
  if (a == b) return 0;
  // A database may read a number as the nearest double (SQLite, ClickHouse and DataFusion read every number
  // with a fraction so, DuckDB one past 38 digits) or float (DuckDB compares a REAL column with a decimal as
  // a REAL), and compare another reading of the other number with the same column: two different numbers
  // that one double or float stands for, and two texts of one number that is no double, are of no known
  // order.
  const auto da = nearest_float<double>(a), db = nearest_float<double>(b);
  const auto fa = nearest_float<float>(a), fb = nearest_float<float>(b);
  if (!da || !db || !fa || !fb) return COMPARISON_UNKNOWN;
  if (order != 0 && (*da == *db || *fa == *fb)) return COMPARISON_UNKNOWN;
  if (order == 0 && !(sql::exactly_a_double(a) && sql::exactly_a_double(b))) return COMPARISON_UNKNOWN;
  return order;
}

bool literal_has_known_orders(std::string_view text) {
  return nearest_float<double>(text) && nearest_float<float>(text);
}

std::optional<BoundRank> bound_rank(const ThresholdPredicate& threshold) {
  if (!is_bound(threshold.direction) || threshold.literal.empty()) return std::nullopt;
  BoundRank rank;
  rank.lower = threshold.direction == ThresholdDirection::LowerBound;
  rank.strict = threshold.strict;
  if (!literal_has_known_orders(threshold.literal)) {
    rank.unordered = true;
    rank.literal = threshold.literal;
    return rank;
  }
  rank.value = decimal_parts(threshold.literal);
  if (!sql::exactly_a_double(threshold.literal)) rank.literal = threshold.literal;
  return rank;
}

int compare_bound_ranks(const BoundRank& a, const BoundRank& b) {
  if (a.unordered != b.unordered) return a.unordered ? 1 : -1;
  if (int c = compare_decimal_parts(a.value, b.value); c != 0) return a.lower ? -c : c;
  if (int c = a.literal.compare(b.literal); c != 0) return c < 0 ? -1 : 1;
  if (a.strict != b.strict) return a.strict ? -1 : 1;
  return 0;
}

bool same_bound_class(const BoundRank& a, const BoundRank& b) {
  return a.unordered == b.unordered && (!a.unordered || a.literal == b.literal);
}

Dominance compare_thresholds(const ThresholdPredicate& recorded, const ThresholdPredicate& incoming) {
  if (!is_bound(recorded.direction) || recorded.direction != incoming.direction) return Dominance::Neither;
  // The order of the two numbers: from the texts when both have one, as every database reads them.
  int order = 0;
  if (!recorded.literal.empty() && !incoming.literal.empty()) {
    order = compare_literals_as_read(recorded.literal, incoming.literal);
    if (order == COMPARISON_UNKNOWN) return Dominance::Neither;
  } else if (std::fabs(recorded.value - incoming.value) >= std::numeric_limits<double>::epsilon()) {
    order = recorded.value < incoming.value ? -1 : 1;
  }
  // Of two lower bounds the larger one is stricter; of two upper bounds the smaller one.
  const bool lower = recorded.direction == ThresholdDirection::LowerBound;
  if (order != 0) return (lower ? order > 0 : order < 0) ? Dominance::NewDominated : Dominance::RecordedDominated;
  if (incoming.strict && !recorded.strict) return Dominance::RecordedDominated;
  return Dominance::NewDominated;
}

bool bounds_compare_as_numbers(const ThresholdPredicate& threshold, SqlDialect dialect, const TableCatalog* catalog) {
  if (dialect != SqlDialect::Sqlite) return true;
  auto compared = parse_constraint_expr(threshold.expression);
  auto types = [catalog](std::string_view table, std::string_view column) -> std::optional<std::string> {
    if (!catalog) return std::nullopt;
    return catalog->column_type(table, column);
  };
  return compared && !sql::may_have_sqlite_text_affinity(*compared, types);
}

std::string dominance_tables(const PolicyIr& policy) {
  // Each text with its length first, so that no two lists give one text.
  std::string text;
  auto add = [&text](std::string_view part) { text += fmt::format("{}:{};", part.size(), part); };
  auto add_keys = [&add](std::string_view label, const std::vector<std::string>& names) {
    std::vector<std::string> keys;
    keys.reserve(names.size());
    for (const std::string& name : names) keys.push_back(TableKey(name).as_str());
    std::ranges::sort(keys);
    add(label);
    for (const std::string& key : keys) add(key);
  };
  auto add_map = [&add](std::string_view label, const PolicyNameMap& map) {
    add(label);
    for (const auto& [key, value] : map) {
      add(key);
      add(value);
    }
  };
  add_keys("sources", policy.sources);
  add_keys("required", policy.required_sources);
  if (policy.sink) add("sink " + TableKey(*policy.sink).as_str());
  if (policy.sink_alias) add("sink alias " + ascii_lower(*policy.sink_alias));
  add_keys("dimensions", policy.dimension_tables);
  add_map("dimension aliases", policy.dimension_aliases);
  add_map("dimension queries", policy.dimension_queries);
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
  if (!comparison) return std::nullopt;
  // A number, or a sign written before one (-2 reads as a minus applied to 2).
  const sqlkit::Expr* number = &*cmp->right;
  std::string sign;
  if (const auto* unary = number->get_if<sqlkit::UnaryOp>();
      unary && (unary->op == sqlkit::UnaryOperator::Minus || unary->op == sqlkit::UnaryOperator::Plus)) {
    sign = unary->op == sqlkit::UnaryOperator::Minus ? "-" : "";
    number = &*unary->expr;
  }
  if (!number->is<sqlkit::NumberLit>()) return std::nullopt;
  std::string literal = sign + sql::render_expr(*number);
  // A sign of its own inside the literal ("- -2" is not a number of the grammar) is refused by the reading.
  const auto value = parse_threshold_number(literal);
  if (!value) return std::nullopt;
  return ThresholdPredicate{sql::render_expr(threshold_key_expr(*cmp->left, registry)), comparison->direction, *value,
                            comparison->strict, std::move(literal)};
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
  auto named = rewriter::replace_source_alias_qualifiers(std::move(*expr), policy.source_aliases);
  if (!named) return std::nullopt;
  threshold->expression = sql::render_expr(*named);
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
