/*
 * Drops applicable REMOVE entries that a stricter one implies: each entry gets a dominance entry
 * of threshold and tables, taken from the store's compiled live policy or read from the policy's
 * text. Thresholds the target does not compare as numbers are then cleared before
 * `dominance_keep_flags` decides.
 */
#include "rewriter/dominance_pruning.hpp"

#include <deque>
#include <string>
#include <utility>

namespace lumaret {

DominancePruning prune_dominated_applicable_with_store(const PolicyStore& store, std::vector<ApplicablePolicy> entries,
                                                       const ComparisonTarget& target) {
  // Thresholds and table texts read from the text of a policy the store does not hold live; a deque keeps
  // the borrowed addresses stable.
  std::deque<ThresholdPredicate> read_thresholds;
  std::deque<std::string> read_tables;
  // Indexed like `entries`, so `keep[i]` matches `entries[i]`; a skipped entry keeps a default
  // `DominanceEntry`.
  std::vector<DominanceEntry> dominance(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ApplicablePolicy& entry = entries[i];
    if (entry.forced_false || entry.policy->on_fail.kind() != Resolution::Kind::Remove) continue;
    // A live policy without a compiled threshold takes no part, and its text is never read.
    if (const CompiledPolicy* compiled = store.live_policy(entry.policy_id)) {
      if (compiled->threshold) dominance[i] = {&*compiled->threshold, compiled->dominance_tables};
      continue;
    }
    if (auto threshold = policy_threshold(*entry.policy))
      dominance[i] = {&read_thresholds.emplace_back(std::move(*threshold)),
                      read_tables.emplace_back(dominance_tables(*entry.policy))};
  }
  for (DominanceEntry& entry : dominance)
    if (entry.threshold && !bounds_compare_as_numbers(*entry.threshold, target.dialect, target.catalog)) entry.threshold = nullptr;
  const std::vector<bool> keep = dominance_keep_flags(dominance);

  DominancePruning out;
  out.kept.reserve(entries.size());
  // Kept entries stay in input order; kept plus `removed` equals the input count.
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
