// Temporary local definitions of types that their own modules will provide; removed as those land.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "diagnostics.hpp"
#include "identifiers.hpp"
#include "policy_index.hpp"
#include "policy.hpp"
#include "resolution.hpp"

namespace lumaret {

// The defaulted operator== compares every field, so two analyses are equal only when all of them
// match.
struct AggregateAnalysis {
  std::string function_name;
  std::string expression;
  std::optional<std::string> reason;
  bool distributive = false;
  bool operator==(const AggregateAnalysis&) const = default;
};

// Defaults report no aggregates and a semiring; the store counts a policy as aggregating only when
// aggregate_count is nonzero.
struct SemiringAnalysis {
  std::vector<std::string> non_distributive;
  std::size_t aggregate_count = 0;
  bool is_semiring = true;
  bool operator==(const SemiringAnalysis&) const = default;
};

// The uint8_t underlying type keeps each direction one byte.
enum class ThresholdDirection : std::uint8_t { LowerBound, UpperBound, Equal, NotEqual };

// A default predicate is a non-strict lower bound at 0.
struct ThresholdPredicate {
  std::string expression;
  ThresholdDirection direction = ThresholdDirection::LowerBound;
  double value = 0;
  bool strict = false;
  bool operator==(const ThresholdPredicate&) const = default;
};

}  // namespace lumaret
