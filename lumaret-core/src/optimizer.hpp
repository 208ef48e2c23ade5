// Ranking of rewrite strategies for the explain report: from a summary of the statement's shape and the
// policies that apply to it, a list of candidate strategies, each with a score (lower is better) and the
// reason it was considered.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "policy.hpp"
#include "rewrite_strategy.hpp"

namespace lumaret {

// The shape of one statement and the aggregate semantics of the policies handed in, as the planner sees it.
struct ScopeInfo {
  std::vector<std::string> visible_tables;
  bool is_aggregation = false;
  bool has_join = false;
  bool has_outer_join = false;
  bool has_set_operation = false;
  bool has_non_monotonic_operation = false;
  bool requires_source_set_annotations = false;
  bool requires_projection_propagation = false;
  // The number of "." in the constraint texts of the policies: qualified column references, roughly.
  std::uint64_t propagated_column_count = 0;
  bool has_sink_mapping = false;
  bool has_finalize_capable_sink = false;
  std::uint64_t policy_aggregate_count = 0;
  bool policy_aggregates_distributive = true;
  std::vector<std::string> non_distributive_policy_aggregates;

  // The fields as keys, in field order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ScopeInfo&) const = default;
};

struct CandidatePlan {
  RewriteStrategy strategy = RewriteStrategy::StableOutputFallback;
  std::int32_t score = 0;
  std::vector<std::string> reasons;
  std::vector<std::string> applied_policies;

  // {"strategy": variant name, "score", "reasons", "applied_policies"}
  nlohmann::ordered_json to_json() const;
  bool operator==(const CandidatePlan&) const = default;
};

class RewriteOptimizer {
 public:
  // The candidates for `scope` and `policies`, best score first; equal scores keep the order in which the
  // strategies are considered. Without policies, only the stable-output fallback at score 0.
  static std::vector<CandidatePlan> rank_candidates(const ScopeInfo& scope, std::span<const PolicyIr> policies);
};

}  // namespace lumaret
