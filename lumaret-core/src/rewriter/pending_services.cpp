/*
 * Registers a policy by compiling its keys under the next id (the store's current size) and
 * appending it, and merges the semiring analyses of a set of policies.
 */
#include "rewriter/pending_services.hpp"

#include "policy_store/compile.hpp"

namespace lumaret {

std::expected<std::size_t, RewriteError> register_maybe_parsed(PolicyStore& store, PolicyIr policy) {
  return store.append(compile_policy_keys(store, store.size(), std::move(policy)));
}

void finalize_policy_scan_ready(PolicyStore&, std::size_t, const AggregateRegistry&) {}

SemiringAnalysis merge_semiring(PolicyIndexMergeIter ids, std::size_t& counted, const PolicyStore& store) {
  SemiringAnalysis merged;
  for (std::size_t id : ids) {
    // Every id is counted, live or not; only live policies add to the merge.
    ++counted;
    const CompiledPolicy* policy = store.live_policy(id);
    if (!policy) continue;
    merged.aggregate_count += policy->semiring.aggregate_count;
    // A single non-semiring policy makes the whole merge non-semiring.
    merged.is_semiring = merged.is_semiring && policy->semiring.is_semiring;
    merged.non_distributive.insert(merged.non_distributive.end(), policy->semiring.non_distributive.begin(),
                                   policy->semiring.non_distributive.end());
  }
  return merged;
}

}  // namespace lumaret
