// Dropping the applicable REMOVE policies of a scope that a stricter REMOVE policy of the same scope implies:
// a scope that keeps only rows with sum(x) > 10 has no use for a filter keeping rows with sum(x) > 5.
//
// Two policies are compared only when they are over the same tables (sources and sink) and bound the same
// compared expression (the same aggregate over the same argument text, source aliases read as their tables)
// in the same direction; thresholds compared by = or <> never prune. KILL, UDF,
// RELATION UDF and UI policies, and entries enforced as FALSE, are never dropped and never drop another.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <absl/functional/function_ref.h>

#include "policy_store/policy_store.hpp"
#include "rewriter/applicable_policy.hpp"
#include "threshold.hpp"

namespace lumaret {

struct DominancePruning {
  // The entries kept, in input order.
  std::vector<ApplicablePolicy> kept;
  // How many entries were dropped.
  std::size_t removed = 0;
};

// The threshold of one entry's policy, when it has one.
using ThresholdOfEntry = absl::FunctionRef<std::optional<ThresholdPredicate>(const ApplicablePolicy&)>;

// Prunes `entries` by the thresholds `threshold_of` gives, asked only for REMOVE entries not forced FALSE.
DominancePruning prune_dominated_applicable(std::vector<ApplicablePolicy> entries, ThresholdOfEntry threshold_of);

// The threshold of an entry's policy in `store`: the one compiled at registration when the policy is live
// and has one, else the one read from the entry's constraint text (`policy_threshold`).
std::optional<ThresholdPredicate> stored_threshold(const PolicyStore& store, const ApplicablePolicy& entry);

// `prune_dominated_applicable` with the thresholds that the policy store holds (`stored_threshold`).
DominancePruning prune_dominated_applicable_with_store(const PolicyStore& store, std::vector<ApplicablePolicy> entries);

}  // namespace lumaret
