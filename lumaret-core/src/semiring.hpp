// Aggregate semantics of policy constraints: which aggregate calls a constraint makes and whether every one
// of them is distributive, so that the constraint can be enforced inline, per group.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumaret {

inline constexpr std::string_view NON_DISTRIBUTIVE_REASON = "aggregate is not distributive in the supported semiring";
inline constexpr std::string_view UNPARSEABLE_PREFIX = "unparseable::";

// One aggregate call found in an expression.
struct AggregateAnalysis {
  std::string function_name;  // the unquoted name parts joined with "."
  std::string expression;     // the whole call printed as SQL
  std::optional<std::string> reason;  // NON_DISTRIBUTIVE_REASON when not distributive
  bool distributive = false;

  bool operator==(const AggregateAnalysis&) const = default;
};

// The aggregate summary of one constraint or of a set of constraints.
struct SemiringAnalysis {
  std::vector<std::string> non_distributive;
  std::size_t aggregate_count = 0;
  bool is_semiring = true;

  // The summary of the aggregate calls of one constraint.
  static SemiringAnalysis from_aggregates(std::span<const AggregateAnalysis> aggregates);

  // Adds another summary: its count, its texts after these, and its flag.
  void merge(const SemiringAnalysis& other);
  // Records a constraint that does not parse: "unparseable::" and its text, and not a semiring.
  void add_unparseable(std::string_view constraint);

  bool operator==(const SemiringAnalysis&) const = default;
};

}  // namespace lumaret
