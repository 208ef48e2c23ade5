// Multi-source policies enforced source by source under outer joins.
//
// A REMOVE or KILL policy over sources a and b is normally one filter over the joined rows. When a SELECT
// has an outer join and the policy's constraint is a conjunction whose parts each concern one source, the
// policy is replaced, for that SELECT, by one single-source policy per source carrying the parts about it.
// The rewriter builds a branch store from the resulting list and rewrites the SELECT against it; every
// policy in that store has one source, so asking again for the same SELECT gives none.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "policy.hpp"
#include "policy_store/branch.hpp"
#include "policy_store/policy_store.hpp"
#include "source_sets/split.hpp"

namespace lumaret::source_sets {

// The branch entries of the SELECT's candidate policies (looked up for `tables` and `sink`), each
// multi-source policy that can be split replaced by its per-source parts; none when the SELECT has no
// outer join or no policy was split. Fails only when a policy kept whole has a constraint that does not
// parse.
std::expected<std::optional<std::vector<BranchPolicyEntry>>, RewriteError> split_select_policies_for_nullable_joins_for_store(
    const PolicyStore& store, const sqlkit::Select& select, const TableKeySet& tables,
    const std::optional<TableKey>& sink);

// One policy's per-source entries, one for each source that has conjuncts, in the policy's source order; none
// when the policy may not be split, a conjunct concerns no source, several, or one outside `tables`, or the
// constraint does not parse. `local` (the parts computed at registration, may be null) is used when every
// source is in `tables`; otherwise the constraint (`expr` when not null, else the policy's text parsed) is cut
// here.
std::optional<std::vector<BranchPolicyEntry>> split_policy_by_source_local_conjuncts(
    const PolicyIr& policy, const SourceLocalConjuncts* local, const sqlkit::Expr* expr, const TableKeySet& tables);

}  // namespace lumaret::source_sets
