// A constraint that compares one expression with a number, and the dominance of REMOVE policies: of two
// REMOVE policies that bound the same expression in the same direction, the stricter bound implies the
// weaker one, which can then be dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "sql/dialect.hpp"

namespace lumaret {

struct PolicyIr;
class TableCatalog;

enum class ThresholdDirection : std::uint8_t {
  LowerBound,  // > and >=
  UpperBound,  // < and <=
  Equal,       // =
  NotEqual,    // <> (also written !=)
};

struct ThresholdPredicate {
  // The compared (left) side printed as SQL, with aggregate names in one spelling (see
  // `threshold_key_expr`); two thresholds are comparable only when these texts are byte-for-byte equal.
  std::string expression;
  ThresholdDirection direction = ThresholdDirection::LowerBound;
  double value = 0.0;
  // True for >, <, = and <>; false for >= and <=.
  bool strict = true;
  // The number as written, its sign included; bounds are compared by it exactly (two texts that one double
  // stands for may still be different numbers). Empty when the threshold was not read from SQL.
  std::string literal;

  bool operator==(const ThresholdPredicate&) const = default;
};

// The number of a literal's SQL text read with the decimal grammar (optional sign, digits with an optional
// decimal point, optional exponent); nothing for any other text or a value beyond the range of a double.
std::optional<double> parse_threshold_number(std::string_view text);

// The outcome of comparing a new threshold with the one recorded for the same key.
enum class Dominance : std::uint8_t {
  Neither,         // both stay
  NewDominated,    // the new threshold is implied by the recorded one
  RecordedDominated,  // the recorded threshold is implied by the new one, which takes its place
};

// A number of the decimal grammar of `parse_threshold_number` as 0.digits x 10^exponent, the digits without
// leading or trailing zeros (none for zero).
struct DecimalParts {
  bool negative = false;
  std::string digits;
  long long exponent = 0;

  bool operator==(const DecimalParts&) const = default;
};
DecimalParts decimal_parts(std::string_view text);
// The order of two such numbers, decided on their digits, never rounded: negative, zero or positive as `a` is
// below, equal to or above `b`.
int compare_decimal_parts(const DecimalParts& a, const DecimalParts& b);
// The same for two texts of the grammar.
int compare_decimal_texts(std::string_view a, std::string_view b);

// The order of two numbers of that grammar as every database reads them (`compare_decimal_texts` where the
// reading cannot change it), or COMPARISON_UNKNOWN where one database may read the two as one number, or
// one number as two: then neither of two bounds by them implies the other.
inline constexpr int COMPARISON_UNKNOWN = 2;
int compare_literals_as_read(std::string_view a, std::string_view b);

// Whether `compare_literals_as_read` may give an order between `text` and another text: false for a number that
// a float or a double cannot hold (beyond their range, or too close to zero), which is of no known order with
// any text but itself.
bool literal_has_known_orders(std::string_view text);

// Where a bound (< <= > >=) stands among the bounds of one expression and direction, so that the strictest is
// found in an ordered set (`compare_bound_ranks`) rather than by comparing each pair (`compare_thresholds`).
// Bounds compare as `compare_thresholds` compares them: of two with a known order the stricter, then the
// strict one, implies the other. The ranks are ordered so that those of no known order sit together:
//  - a literal of no known order with any other text (`literal_has_known_orders`) is ordered only among copies
//    of itself (its class), after every other literal (one class);
//  - the others are ordered by their number, the stricter first, then, where texts of one number are of no
//    known order with each other (the number is not exactly a double), by their text.
// Then the strict one first. Bounds of one rank but for strictness (a node) are of known order with each other:
// the first of a node implies the rest of it.
struct BoundRank {
  // The number; zero where unordered.
  DecimalParts value;
  // The literal, where unordered or where the number is not exactly a double; else empty.
  std::string literal;
  bool unordered = false;
  // Whether the larger number is the stricter bound.
  bool lower = true;
  bool strict = false;

  bool operator==(const BoundRank&) const = default;
};
// The rank of a bound threshold read from SQL (with its literal); nothing for any other threshold.
std::optional<BoundRank> bound_rank(const ThresholdPredicate& threshold);
// Negative, zero or positive as `a` ranks before, with or after `b`; ranks of one expression and direction only.
int compare_bound_ranks(const BoundRank& a, const BoundRank& b);
// Whether two ranks are of one class.
bool same_bound_class(const BoundRank& a, const BoundRank& b);

// How `incoming` relates to `recorded`; both must share the expression and a bound direction. The stricter
// bound implies the other; of two equal bounds (the same number, both strict or both not) the recorded one
// stands and the incoming one is implied. Equal and NotEqual thresholds never dominate each other.
Dominance compare_thresholds(const ThresholdPredicate& recorded, const ThresholdPredicate& incoming);

// Whether `dialect` compares the compared side of `threshold` with a number as two numbers, so that of two
// bounds the stricter implies the other. SQLite compares a value of TEXT affinity with a number as text ('5' <
// 9 holds, '5' < 10 does not): a column carries the affinity of its declared type, which only `catalog` may
// tell (one without a type may be text), and a CAST that of its type; a scalar subquery is not looked into.
// Calls, aggregates, operators and literals carry none there, and are compared with a number by their own
// type, in an order that keeps the numbers' own. The other databases compare as numbers or refuse the query.
bool bounds_compare_as_numbers(const ThresholdPredicate& threshold, SqlDialect dialect, const TableCatalog* catalog);

// What one policy brings to dominance: the threshold that takes part (none for a policy that never drops
// nor is dropped: not REMOVE, no threshold) and the tables the policy is over (`dominance_tables`).
// Both are borrowed: from the compiled policy, or from storage the caller keeps for the call.
struct DominanceEntry {
  const ThresholdPredicate* threshold = nullptr;
  std::string_view tables;
};

// The relations of a policy in one text: its source keys and required source keys, each sorted, its sink key
// and sink alias, and its dimensions (tables, aliases, queries). Two policies read the same relations exactly
// when their texts are equal: the same column text means the same column only then.
std::string dominance_tables(const PolicyIr& policy);

// The keep flags of a list of policies. Each threshold is compared with the one recorded for its key
// (tables, expression, direction), which is the strictest so far; Equal and NotEqual thresholds take no part.
std::vector<bool> dominance_keep_flags(std::span<const DominanceEntry> entries);

// The threshold of a constraint of the form `expression op number` (op one of > < >= <= = <>, the number a
// numeric literal on the right, signed or not). The expression is the left side as `threshold_key_expr` writes it.
std::optional<ThresholdPredicate> threshold_predicate_from_expr_with_registry(const sqlkit::Expr& expr,
                                                                            const AggregateRegistry& registry);

// The same for a constraint text, under the DuckDB built-in aggregates; nothing when the text is not
// exactly one expression.
std::optional<ThresholdPredicate> threshold_predicate_from_policy_constraint(std::string_view constraint);

// The threshold of a policy's constraint as dominance compares it: every qualifier of the compared
// expression that names a source alias of the policy reads the source's table instead, so that `o.id` under
// the alias o of orders meets `orders.id`. `threshold` is the constraint's own threshold.
std::optional<ThresholdPredicate> policy_threshold(const PolicyIr& policy, std::optional<ThresholdPredicate> threshold);
// The same, read from the policy's constraint text.
std::optional<ThresholdPredicate> policy_threshold(const PolicyIr& policy);

// The compared side in the one spelling that threshold keys use: every aggregate call found through
// operators and parentheses gets its registry-normalised name (SUM(x) and sum(x) meet), keeping its
// arguments, DISTINCT and FILTER, so thresholds over different aggregates never meet.
sqlkit::Expr threshold_key_expr(sqlkit::Expr expr, const AggregateRegistry& registry);

// Copies of the policies, in order, without the REMOVE policies that another REMOVE policy of the list
// implies (same threshold key, a stricter bound or an equal one before it). Policies of other resolutions and thresholds compared by
// = or <> never drop nor are dropped.
std::vector<PolicyIr> prune_dominated_remove_policies(std::span<const PolicyIr> policies);

}  // namespace lumaret
