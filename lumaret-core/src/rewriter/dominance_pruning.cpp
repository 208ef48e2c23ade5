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

}  // namespace lumaret
