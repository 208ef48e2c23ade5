// Multi-source policies split between the two operands of a set operation.
//
// In (SELECT ... FROM a) UNION (SELECT ... FROM b) the statement reads a and b, but neither operand reads
// both, so neither operand alone would enforce a policy over (a, b). Such a policy is split: each conjunct of
// its constraint goes to the operand that reads the sources it names (to both when it names none), and each
// operand gets the policy's part for its own sources. Every other candidate goes whole to both operands.
// The rewriter builds one branch store per operand from the two lists.
//
// A policy that needs a split and cannot be split, or that would be enforced in neither operand, is refused:
// the rewrite fails rather than leave an operand without its policies.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "policy.hpp"
#include "policy_store/branch.hpp"
#include "policy_store/policy_store.hpp"

namespace lumaret::source_sets {

// The policies to enforce in each operand of a set operation.
struct SetOperationBranches {
  std::vector<BranchPolicyEntry> left;
  std::vector<BranchPolicyEntry> right;
};

// The branch lists of the candidate policies of the set operation `left` op `right`, or an `Unsupported`
// error naming the policy that cannot be enforced in the operands.
std::expected<SetOperationBranches, RewriteError> split_set_operation_policies_for_store(const PolicyStore& store,
                                                                                         const sqlkit::SetExpr& left,
                                                                                         const sqlkit::SetExpr& right);

// A policy's part for each operand (absent where no conjunct went or none of its sources is read).
struct SetBranchPolicies {
  std::optional<PolicyIr> left;
  std::optional<PolicyIr> right;
};

// Splits one policy between operands reading `left` and `right`; none when the policy may not be split, its
// constraint (`expr` when not null, else its text parsed) does not parse, or a conjunct names sources that
// neither operand reads all of.
std::optional<SetBranchPolicies> split_policy_for_set_branches(const PolicyIr& policy, const sqlkit::Expr* expr,
                                                               const TableKeySet& left, const TableKeySet& right);

}  // namespace lumaret::source_sets
