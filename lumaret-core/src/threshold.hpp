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

namespace lumaret {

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

// How `incoming` relates to `recorded`; both must share the expression and a bound direction. Equal and
// NotEqual thresholds never dominate each other.
Dominance compare_thresholds(const ThresholdPredicate& recorded, const ThresholdPredicate& incoming);

// The keep flags of a list of policies, given per policy the threshold that takes part in dominance (none
// for a policy that never drops nor is dropped: not REMOVE, no threshold). Each threshold is compared only
// with the one recorded for its key (expression, direction) at that moment; Equal and NotEqual thresholds
// take no part.
std::vector<bool> dominance_keep_flags(std::span<const std::optional<ThresholdPredicate>> thresholds);

}  // namespace lumaret
