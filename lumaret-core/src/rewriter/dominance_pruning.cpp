#include "rewriter/dominance_pruning.hpp"

#include <utility>

namespace lumaret {

DominancePruning prune_dominated_applicable(std::vector<ApplicablePolicy> entries, ThresholdOfEntry threshold_of) {
  std::vector<std::optional<ThresholdPredicate>> thresholds;
  thresholds.reserve(entries.size());
  for (const auto& entry : entries) {
    const bool takes_part = !entry.forced_false && entry.policy->on_fail.kind() == Resolution::Kind::Remove;
    thresholds.push_back(takes_part ? threshold_of(entry) : std::nullopt);
  }
  const std::vector<bool> keep = dominance_keep_flags(thresholds);

  DominancePruning out;
  out.kept.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (keep[i]) {
      out.kept.push_back(std::move(entries[i]));
    } else {
      ++out.removed;
    }
  }
  return out;
}

std::optional<ThresholdPredicate> stored_threshold(const PolicyStore& store, const ApplicablePolicy& entry) {
  if (const CompiledPolicy* compiled = store.live_policy(entry.policy_id); compiled && compiled->threshold) {
    return compiled->threshold;
  }
  return threshold_predicate_from_policy_constraint(entry.policy->constraint);
}

DominancePruning prune_dominated_applicable_with_store(const PolicyStore& store, std::vector<ApplicablePolicy> entries) {
  return prune_dominated_applicable(std::move(entries),
                                    [&store](const ApplicablePolicy& entry) { return stored_threshold(store, entry); });
}

}  // namespace lumaret
