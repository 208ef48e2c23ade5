// Branch stores: a policy store holding only the policies of one part of a statement (an operand of a set
// operation, or a SELECT whose multi-source policies were split over its outer joins), each paired with
// its parsed constraint. The part is rewritten against the branch store exactly as against the main store.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "policy.hpp"
#include "policy_store/policy_store.hpp"

namespace lumaret {

// One policy of a branch (possibly one made by a split, with its own sources and constraint) and its
// constraint as an expression.
struct BranchPolicyEntry {
  PolicyIr policy;
  sqlkit::Expr expr;
};

// The entry of `policy`. Its expression is `expr` when given; else, when `id` names a live policy of
// `parent` with a compiled constraint, a copy of that; else the policy's constraint text parsed. A text that
// does not parse is reported, as registration reports it.
std::expected<BranchPolicyEntry, RewriteError> branch_entry(const PolicyStore& parent, std::optional<std::size_t> id,
                                                            PolicyIr policy, std::optional<sqlkit::Expr> expr);

// Compiles the entry into `store` with its expression as given (never parsed again); returns its id.
std::expected<std::size_t, RewriteError> register_branch_entry(PolicyStore& store, BranchPolicyEntry entry);

// Builds branch stores.
class PolicyStoreView {
 public:
  // A new store holding exactly `entries`, as ids 0 to n-1 in list order, whose interners start as copies of
  // the parent's. The parent is not changed.
  static std::expected<PolicyStore, RewriteError> build(const PolicyStore& parent,
                                                        std::vector<BranchPolicyEntry> entries);
};

}  // namespace lumaret
