// Stand-ins for services of neighbouring modules that are not part of the library yet. Each keeps the
// signature its module will have where it can; this file goes away as they land.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "policy.hpp"
#include "policy_store/policy_store.hpp"
#include "rewriter/pending_constraint.hpp"

namespace lumaret {

// Registration into the store.
std::expected<std::size_t, RewriteError> register_maybe_parsed(PolicyStore& store, PolicyIr policy);
void finalize_policy_scan_ready(PolicyStore& store, std::size_t id, const AggregateRegistry& registry);
SemiringAnalysis merge_semiring(PolicyIndexMergeIter ids, std::size_t& counted, const PolicyStore& store);

}  // namespace lumaret
