/*
 * Divides a set operation's candidate policies between its two operands.
 * `split_set_operation_policies_for_store` collects the source tables of each operand and checks
 * each candidate. A policy whose sources are spread over the operands and whose constraint touches
 * both sides is cut by `split_policy_for_set_branches`, and each operand part is parsed again into
 * an entry. Every other candidate goes whole to both lists, unless neither operand could enforce
 * it, in which case the rewrite is refused.
 */
#include "source_sets/rewrites.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "rewriter/expr.hpp"
#include "source_sets/analysis.hpp"
#include "source_sets/branch_policy.hpp"
#include "source_sets/split.hpp"
#include "sql/render.hpp"

namespace lumaret::source_sets {

namespace {

// True for an empty `keys`, which is how conjuncts naming no source reach both operands below.
bool contains_all(const TableKeySet& tables, const TableKeySet& keys) {
  return std::all_of(keys.begin(), keys.end(), [&](const TableKey& key) { return tables.contains(key); });
}

template <class Keys>
bool contains_any(const TableKeySet& tables, const Keys& keys) {
  return std::any_of(keys.begin(), keys.end(), [&](const TableKey& key) { return tables.contains(key); });
}

// The message lists the policy's sources, for example "policy over (a, b) cannot be split ...".
RewriteError refusal(const PolicyIr& policy, std::string_view why) {
  return RewriteError::unsupported(ErrorKind::UnsupportedPolicyCombination,
                                   fmt::format("policy over ({}) {}", fmt::join(policy.sources, ", "), why));
}

// The part of `policy` for an operand reading `tables` with `conjuncts`.
std::optional<PolicyIr> operand_policy(const PolicyIr& policy, const TableKeySet& tables,
                                       std::vector<sqlkit::Expr> conjuncts) {
  // Kept in the policy's own order and text, only the sources this operand reads.
  std::vector<std::string> sources;
  for (const std::string& source : policy.sources)
    if (tables.contains(TableKey(source))) sources.push_back(source);
  // No part is produced for an operand that received no conjunct or reads none of the sources.
  if (conjuncts.empty() || sources.empty()) return std::nullopt;
  return branch_policy_for(policy, std::move(sources), sql::render_expr(rewriter::join_conjuncts(std::move(conjuncts))));
}

// The entry of a policy made by a split: its printed constraint parsed again.
std::expected<BranchPolicyEntry, RewriteError> split_entry(PolicyIr policy) {
  // The constraint was just rendered from an expression, so failing to parse it back is reported
  // as an invariant violation rather than an unsupported policy.
  auto expr = parse_constraint_expr(policy.constraint);
  if (!expr) return std::unexpected(RewriteError::invariant_violation("split set-operation policy constraint must parse"));
  return BranchPolicyEntry{std::move(policy), std::move(*expr)};
}

}  // namespace

std::optional<SetBranchPolicies> split_policy_for_set_branches(const PolicyIr& policy, const sqlkit::Expr* expr,
                                                               const TableKeySet& left, const TableKeySet& right) {
  if (!policy_is_splittable(policy)) return std::nullopt;
  sqlkit::Expr constraint;
  if (expr) {
    // Copied because `split_conjuncts` consumes its argument and `expr` belongs to the compiled
    // policy.
    constraint = *expr;
  } else {
    auto parsed = parse_constraint_expr(policy.constraint);
    if (!parsed) return std::nullopt;
    constraint = std::move(*parsed);
  }
  const PolicyTableNames names = PolicyTableNames::for_policy(policy);
  std::vector<sqlkit::Expr> to_left;
  std::vector<sqlkit::Expr> to_right;
  for (sqlkit::Expr& conjunct : split_conjuncts(std::move(constraint))) {
    const std::optional<TableKeySet> sources = referenced_policy_sources(conjunct, names);
    // An unplaceable conjunct, such as one holding a subquery, cannot be assigned to an operand.
    if (!sources) return std::nullopt;
    const bool goes_left = contains_all(left, *sources);
    const bool goes_right = contains_all(right, *sources);
    // For example, a conjunct naming a and b when the left operand reads only a and the right only
    // b fits neither side, so the policy cannot be cut.
    if (!goes_left && !goes_right) return std::nullopt;
    if (goes_left && goes_right) {
      // Copied first, then moved, because a conjunct that fits both operands goes to each of them.
      to_left.push_back(conjunct);
      to_right.push_back(std::move(conjunct));
    } else {
      (goes_left ? to_left : to_right).push_back(std::move(conjunct));
    }
  }
  return SetBranchPolicies{operand_policy(policy, left, std::move(to_left)),
                           operand_policy(policy, right, std::move(to_right))};
}

std::expected<SetOperationBranches, RewriteError> split_set_operation_policies_for_store(const PolicyStore& store,
                                                                                         const sqlkit::SetExpr& left,
                                                                                         const sqlkit::SetExpr& right) {
  // Only FROM-side tables count, so a table read only in a WHERE subquery does not place a policy
  // on that operand.
  const TableKeySet left_tables = set_expr_source_tables(left);
  const TableKeySet right_tables = set_expr_source_tables(right);
  TableKeySet tables = left_tables;
  tables.insert(right_tables.begin(), right_tables.end());

  SetOperationBranches branches;
  // A set operation has no sink here, so candidates are looked up by tables alone.
  for (auto& [id, policy] : store.candidate_entries_for_scope(tables, std::nullopt)) {
    const CompiledPolicy* compiled = store.live_policy(id);
    const bool spread = policy_requires_set_split(policy, left_tables, right_tables);
    // Cut only when the policy's constraint touches tables on both sides, or when that cannot be
    // told because no compiled policy or no recorded keys exist. Example: sources (a, b), left
    // reads a, right reads b, constraint keys {a}: `contains_any(right, {a})` is false, so there
    // is no cut, and the check below then refuses the policy.
    const bool split = spread && (!compiled || compiled->constraint_source_keys.empty() ||
                                  (contains_any(left_tables, compiled->constraint_source_keys) &&
                                   contains_any(right_tables, compiled->constraint_source_keys)));
    if (split) {
      const sqlkit::Expr* expr = compiled && compiled->compiled ? &compiled->compiled->expr : nullptr;
      auto parts = split_policy_for_set_branches(policy, expr, left_tables, right_tables);
      if (!parts) return std::unexpected(refusal(policy, "cannot be split between the operands of a set operation"));
      // Both parts are absent when neither operand got both a conjunct and one of its sources.
      if (!parts->left && !parts->right)
        return std::unexpected(refusal(policy, "would be enforced in neither operand of a set operation"));
      // The pairs hold pointers, so copying them by value still fills the real optionals and
      // lists.
      for (auto [part, list] : {std::pair{&parts->left, &branches.left}, std::pair{&parts->right, &branches.right}}) {
        if (!*part) continue;
        auto entry = split_entry(std::move(**part));
        if (!entry) return std::unexpected(std::move(entry.error()));
        list->push_back(std::move(*entry));
      }
      continue;
    }
    // Given whole to both operands, a policy whose sources are spread is enforced only where one operand
    // reads them all.
    const TableKeySet sources = policy_source_keys(policy.sources);
    // Example: sources (a, b), with the left operand reading only a and the right only b; neither
    // operand reads both, so the whole policy would filter nothing and is refused.
    if (spread && !contains_all(left_tables, sources) && !contains_all(right_tables, sources))
      return std::unexpected(refusal(policy, "would be enforced in neither operand of a set operation"));
    auto whole = branch_entry(store, id, std::move(policy), std::nullopt);
    if (!whole) return std::unexpected(std::move(whole.error()));
    // Copied into the left list and moved into the right list, so both operands enforce the same
    // entry.
    branches.left.push_back(*whole);
    branches.right.push_back(std::move(*whole));
  }
  return branches;
}

}  // namespace lumaret::source_sets
