/*
 * Replaces a SELECT's multi-source policies by per-source parts when the SELECT has outer joins.
 * `split_select_policies_for_nullable_joins_for_store` walks the candidate policies and asks
 * `split_policy_by_source_local_conjuncts` for each multi-source one. That function takes parts
 * computed at registration when all sources are in scope, and otherwise cuts the constraint here.
 * Policies that cannot be cut go whole as branch entries.
 */
#include "source_sets/outer_join_split.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "rewriter/expr.hpp"
#include "source_sets/analysis.hpp"
#include "source_sets/branch_policy.hpp"
#include "sql/render.hpp"

namespace lumaret::source_sets {

namespace {

// The constraint expression is rendered to text for the branch policy, and the expression itself
// is kept alongside it in the entry.
BranchPolicyEntry source_entry(const PolicyIr& policy, const std::string& source, sqlkit::Expr constraint) {
  return BranchPolicyEntry{branch_policy_for(policy, {source}, sql::render_expr(constraint)), std::move(constraint)};
}

// Sources are compared as `TableKey`s built from their text, so a policy with no sources passes
// trivially.
bool every_source_in(const PolicyIr& policy, const TableKeySet& tables) {
  return std::all_of(policy.sources.begin(), policy.sources.end(),
                     [&](const std::string& source) { return tables.contains(TableKey(source)); });
}

// The entries made from the parts computed at registration, in source order, a source named twice served
// once.
std::vector<BranchPolicyEntry> entries_from_local(const PolicyIr& policy, const SourceLocalConjuncts& local) {
  std::vector<BranchPolicyEntry> entries;
  TableKeySet served;
  for (const std::string& source : policy.sources) {
    const TableKey key(source);
    // `insert` fails for a repeated source, so a source written twice yields one entry, at its
    // first position.
    if (!served.insert(key).second) continue;
    // Linear search through the registration parts; a source that has no part there gets no entry.
    auto part = std::find_if(local.begin(), local.end(), [&](const auto& pair) { return pair.first == key; });
    if (part != local.end()) entries.push_back(source_entry(policy, source, part->second));
  }
  return entries;
}

std::optional<std::vector<BranchPolicyEntry>> entries_from_constraint(const PolicyIr& policy, sqlkit::Expr expr,
                                                                      const TableKeySet& tables) {
  const PolicyTableNames names = PolicyTableNames::for_policy(policy);
  absl::flat_hash_map<TableKey, std::vector<sqlkit::Expr>> by_source;
  for (sqlkit::Expr& conjunct : split_conjuncts(std::move(expr))) {
    const std::optional<TableKeySet> sources = referenced_policy_sources(conjunct, names);
    // Each conjunct must name exactly one source that can be placed; a conjunct naming none,
    // several, or something unknown cancels the whole split.
    if (!sources || sources->size() != 1) return std::nullopt;
    const TableKey& source = *sources->begin();
    // A conjunct about a source this SELECT does not read cannot be enforced in any branch, so the
    // split is abandoned.
    if (!tables.contains(source)) return std::nullopt;
    by_source[source].push_back(std::move(conjunct));
  }
  std::vector<BranchPolicyEntry> entries;
  for (const std::string& source : policy.sources) {
    // `extract` removes the bucket, so a source repeated in `policy.sources` finds nothing the
    // second time and gets one entry.
    auto conjuncts = by_source.extract(TableKey(source));
    if (conjuncts.empty()) continue;
    entries.push_back(source_entry(policy, source, rewriter::join_conjuncts(std::move(conjuncts.mapped()))));
  }
  // Reached, for example, when the constraint contributes no conjuncts for any listed source.
  if (entries.empty()) return std::nullopt;
  return entries;
}

}  // namespace

std::optional<std::vector<BranchPolicyEntry>> split_policy_by_source_local_conjuncts(
    const PolicyIr& policy, const SourceLocalConjuncts* local, const sqlkit::Expr* expr, const TableKeySet& tables) {
  if (!policy_is_splittable(policy)) return std::nullopt;
  // Registration parts were cut without knowing the scope, so they are trusted only when every
  // source is read here; an empty result falls through to cutting the constraint.
  if (local && every_source_in(policy, tables)) {
    std::vector<BranchPolicyEntry> entries = entries_from_local(policy, *local);
    if (!entries.empty()) return entries;
  }
  // The compiled expression is preferred; parsing the policy text is the fallback when none was
  // compiled.
  if (expr) return entries_from_constraint(policy, *expr, tables);
  auto parsed = parse_constraint_expr(policy.constraint);
  if (!parsed) return std::nullopt;
  return entries_from_constraint(policy, std::move(*parsed), tables);
}

std::expected<std::optional<std::vector<BranchPolicyEntry>>, RewriteError> split_select_policies_for_nullable_joins_for_store(
    const PolicyStore& store, const sqlkit::Select& select, const TableKeySet& tables,
    const std::optional<TableKey>& sink) {
  // Without an outer join there is no NULL-extended side, so no split is wanted and the caller
  // keeps its store.
  if (select_nullable_source_tables(select).empty()) return std::nullopt;
  std::vector<BranchPolicyEntry> entries;
  bool split = false;
  for (auto& [id, policy] : store.candidate_entries_for_scope(tables, sink)) {
    if (policy.sources.size() >= 2) {
      const CompiledPolicy* compiled = store.live_policy(id);
      const SourceLocalConjuncts* local =
          compiled && compiled->source_local_conjuncts ? &*compiled->source_local_conjuncts : nullptr;
      const sqlkit::Expr* expr = compiled && compiled->compiled ? &compiled->compiled->expr : nullptr;
      // Both `local` and `expr` may be null when no compiled policy is live for `id`; the text is
      // then parsed.
      auto parts = split_policy_by_source_local_conjuncts(policy, local, expr, tables);
      if (parts) {
        std::move(parts->begin(), parts->end(), std::back_inserter(entries));
        split = true;
        // The split parts stand in for the whole policy, so the whole entry below is skipped.
        continue;
      }
    }
    auto whole = branch_entry(store, id, std::move(policy), std::nullopt);
    if (!whole) return std::unexpected(std::move(whole.error()));
    entries.push_back(std::move(*whole));
  }
  // If no policy was actually cut, the built list is dropped so that the caller rewrites against
  // the unchanged store.
  if (!split) return std::nullopt;
  return entries;
}

}  // namespace lumaret::source_sets
