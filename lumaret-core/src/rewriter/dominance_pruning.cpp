#include "rewriter/dominance_pruning.hpp"

#include <utility>

namespace lumaret {

DominancePruning prune_dominated_applicable(std::vector<ApplicablePolicy> entries, ThresholdOfEntry threshold_of) {
  std::vector<DominanceEntry> dominance;
  dominance.reserve(entries.size());
  for (const auto& entry : entries) {
    const bool takes_part = !entry.forced_false && entry.policy->on_fail.kind() == Resolution::Kind::Remove;
    std::optional<ThresholdPredicate> threshold = takes_part ? threshold_of(entry) : std::nullopt;
    if (threshold) dominance.push_back({std::move(threshold), dominance_tables(*entry.policy)});
    else dominance.emplace_back();
  }
  const std::vector<bool> keep = dominance_keep_flags(dominance);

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
  return policy_threshold(*entry.policy);
}

DominancePruning prune_dominated_applicable_with_store(const PolicyStore& store, std::vector<ApplicablePolicy> entries) {
  return prune_dominated_applicable(std::move(entries),
                                    [&store](const ApplicablePolicy& entry) { return stored_threshold(store, entry); });
}

}  // namespace lumaret
