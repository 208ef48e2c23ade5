/*
 * Serializes scope facts and candidate plans to JSON, and ranks rewrite strategies for a scope.
 * rank_candidates builds scored candidates, each with one reason, from the scope's flags and
 * propagated column count, then sorts them by ascending score.
 */
#include "optimizer.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace lumaret {

// ordered_json keeps insertion order, so the keys come out in the order written here.
nlohmann::ordered_json ScopeInfo::to_json() const {
  nlohmann::ordered_json out;
  out["visible_tables"] = visible_tables;
  out["is_aggregation"] = is_aggregation;
  out["has_join"] = has_join;
  out["has_outer_join"] = has_outer_join;
  out["has_set_operation"] = has_set_operation;
  out["has_non_monotonic_operation"] = has_non_monotonic_operation;
  out["requires_source_set_annotations"] = requires_source_set_annotations;
  out["requires_projection_propagation"] = requires_projection_propagation;
  out["propagated_column_count"] = propagated_column_count;
  out["has_sink_mapping"] = has_sink_mapping;
  out["has_finalize_capable_sink"] = has_finalize_capable_sink;
  out["policy_aggregate_count"] = policy_aggregate_count;
  out["policy_aggregates_distributive"] = policy_aggregates_distributive;
  out["non_distributive_policy_aggregates"] = non_distributive_policy_aggregates;
  return out;
}

nlohmann::ordered_json CandidatePlan::to_json() const {
  nlohmann::ordered_json out;
  out["strategy"] = rewrite_strategy_name(strategy);
  out["score"] = score;
  out["reasons"] = reasons;
  out["applied_policies"] = applied_policies;
  return out;
}

std::vector<CandidatePlan> RewriteOptimizer::rank_candidates(const ScopeInfo& scope,
                                                             std::span<const PolicyIr> policies) {
  // With no policies the only candidate is the fallback at score 0 with no applied policies.
  if (policies.empty()) return {CandidatePlan{RewriteStrategy::StableOutputFallback, 0, {"No applicable policies"}, {}}};

  // Every candidate lists one "tvr" entry per policy.
  const std::vector<std::string> applied(policies.size(), "tvr");
  std::vector<CandidatePlan> candidates;
  auto add = [&](RewriteStrategy strategy, std::uint32_t score, std::string reason) {
    // Scores wrap on 32 bits rather than overflow.
    candidates.push_back(CandidatePlan{strategy, static_cast<std::int32_t>(score), {std::move(reason)}, applied});
  };
  const auto p = static_cast<std::uint32_t>(scope.propagated_column_count);

  // Exactly one of Full-Push or Partial-Push is added, always at score 5.
  if (scope.has_non_monotonic_operation)
    add(RewriteStrategy::FullPush, 5,
        "Query contains a non-monotonic construct; enforce via source-set splitting under Full-Push");
  else if (scope.policy_aggregates_distributive)
    add(RewriteStrategy::FullPush, 5,
        "Policy aggregates are semiring; predicates can be pushed inline during query execution");
  else
    add(RewriteStrategy::PartialPush, 5,
        fmt::format("Policy uses non-distributive aggregate(s): {}",
                    fmt::join(scope.non_distributive_policy_aggregates, ", ")));

  // With 3 propagated columns, an aggregating scope scores 28 here and projection propagation
  // scores 55 below.
  if (scope.is_aggregation)
    add(RewriteStrategy::AggregateInline, p + 25, "Query aggregates results; inline aggregate enforcement is possible");
  else
    add(RewriteStrategy::RootFilter, p + 20, "Root-local filtering preserves original query shape");
  if (scope.requires_projection_propagation)
    add(RewriteStrategy::ProjectionPropagation, 5 * p + 40,
        "Missing policy inputs must be exposed through a subquery or CTE");
  if (scope.has_sink_mapping)
    add(RewriteStrategy::SinkMappedRewrite, 20, "Sink-side references can be remapped to output assignments");
  add(RewriteStrategy::StableOutputFallback, 100, "Stable-output fallback when no rewrite strategy applies");

  // Sorting is ascending and stable, so the lowest score comes first and equal scores keep the
  // order added; the fallback at 100 is not always last, since with 13 columns projection
  // propagation scores 105.
  std::ranges::stable_sort(candidates, {}, &CandidatePlan::score);
  return candidates;
}

}  // namespace lumaret
