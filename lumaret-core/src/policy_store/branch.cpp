/*
 * Builds branch policy stores, in which each entry pairs a policy with a constraint expression.
 * The expression is taken from the caller when given, else copied from the parent's compiled
 * policy, else parsed from the constraint text. Entries are registered in list order into a store
 * that shares the parent's interners, so their ids follow that order. The first failing entry
 * stops the build.
 */
#include "policy_store/branch.hpp"

#include <utility>

#include <fmt/format.h>

#include "source_sets/split.hpp"

namespace lumaret {

std::expected<BranchPolicyEntry, RewriteError> branch_entry(const PolicyStore& parent, std::optional<std::size_t> id,
                                                            PolicyIr policy, std::optional<sqlkit::Expr> expr) {
  // A given expression wins even when `id` also names a live policy of the parent.
  if (expr) return BranchPolicyEntry{std::move(policy), std::move(*expr)};
  if (id) {
    const CompiledPolicy* live = parent.live_policy(*id);
    // `parent` is const, so its compiled expression is copied into the entry and the parent stays
    // untouched.
    if (live && live->compiled) return BranchPolicyEntry{std::move(policy), live->compiled->expr};
  }
  // Reached when `id` is absent, names no live policy, or names one whose constraint did not
  // compile.
  auto parsed = source_sets::parse_constraint_expr(policy.constraint);
  if (!parsed)
    return std::unexpected(
        RewriteError::unsupported_statement(fmt::format("Invalid constraint SQL expression '{}'", policy.constraint)));
  return BranchPolicyEntry{std::move(policy), std::move(*parsed)};
}

std::expected<std::size_t, RewriteError> register_branch_entry(PolicyStore& store, BranchPolicyEntry entry) {
  return store.register_branch_policy(std::move(entry.policy), std::move(entry.expr));
}

std::expected<PolicyStore, RewriteError> PolicyStoreView::build(const PolicyStore& parent,
                                                                std::vector<BranchPolicyEntry> entries) {
  PolicyStore store = PolicyStore::sharing_interners_of(parent);
  for (BranchPolicyEntry& entry : entries)
    if (auto id = register_branch_entry(store, std::move(entry)); !id) return std::unexpected(std::move(id.error()));
  return store;
}

}  // namespace lumaret
