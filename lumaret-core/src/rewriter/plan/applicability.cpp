/*
 * Decides whether each policy applies to a scope, from the tables the scope reads and the table it
 * writes, and builds on that decision. Resolving a scope takes the store's candidates, drops those
 * enforced elsewhere, classifies the rest with compiled_policy_applicability and prunes the
 * dominated ones. The enforcement check and the statement summary reuse the same classification.
 */
#include "rewriter/plan/applicability.hpp"

#include <algorithm>

#include "aggregate_registry.hpp"
#include "query_analysis.hpp"
#include "rewriter/dominance_pruning.hpp"

namespace lumaret::rewriter {

PolicyApplicability compiled_policy_applicability(const CompiledPolicy& compiled, const TableKeySet& tables,
                                                  const std::optional<TableKey>& sink, bool overlap) {
  const auto& sources = compiled.source_keys;
  const auto& required = compiled.required_source_keys;
  auto in_tables = [&](const TableKey& key) { return tables.contains(key); };

  // Without a sink, a policy with no sources applies everywhere. Otherwise every source must be
  // read, or, with overlap and no required sources, any one of two or more.
  if (!compiled.policy.sink) {
    if (sources.empty()) return PolicyApplicability::Applicable;
    if (!tables.empty() && std::ranges::all_of(sources, in_tables)) return PolicyApplicability::Applicable;
    bool some_read = !tables.empty() && std::ranges::any_of(sources, in_tables);
    if (overlap && required.empty() && sources.size() >= 2 && some_read) return PolicyApplicability::Applicable;
    return PolicyApplicability::NotApplicable;
  }

  // With a sink, the scope must write that very table, and each source that is not required must
  // be read. Unread required sources give ForcedFalse, not NotApplicable. Example: sources {a, b},
  // required {b} and tables {a} give ForcedFalse; tables {a, b} give Applicable.
  if (!sink || TableKey(*compiled.policy.sink) != *sink) return PolicyApplicability::NotApplicable;
  auto is_required = [&](const TableKey& key) { return std::ranges::find(required, key) != required.end(); };
  for (const TableKey& source : sources)
    if (!is_required(source) && !in_tables(source)) return PolicyApplicability::NotApplicable;
  if (required.empty()) return PolicyApplicability::Applicable;
  if (tables.empty()) return PolicyApplicability::ForcedFalse;
  return std::ranges::all_of(required, in_tables) ? PolicyApplicability::Applicable : PolicyApplicability::ForcedFalse;
}

ScopePolicies resolve_scope_policies(const PolicyStore& store, const TableKeySet& tables,
                                     const std::optional<std::string>& sink, bool overlap,
                                     const PolicyIdSet& pushed_down, const PolicyIdSet& exists_handled,
                                     const ComparisonTarget& target, const WrittenRowsView* written) {
  std::optional<TableKey> sink_key;
  if (sink) sink_key = TableKey(*sink);
  const TableKeySet* written_from = written ? written->written_from : nullptr;
  TableKeySet lookup;
  // When the SELECT produces the written rows, candidates are looked up over the scope's tables
  // together with the tables the rows come from.
  if (written_from) {
    lookup = tables;
    lookup.insert(written_from->begin(), written_from->end());
  }

  ScopePolicies result;
  ScopePlanDiagnostics& diagnostics = result.diagnostics;
  // A target that compares every bound as numbers (any but SQLite, which may compare a column's values as
  // text) takes the store's decision among the bounds of each number group; on SQLite they meet below, in
  // the pruning that asks the catalog.
  const bool on_numbers = target.dialect != SqlDialect::Sqlite;
  for (std::size_t id :
       store.candidate_scope_lookup(written_from ? lookup : tables, sink_key, overlap, on_numbers).iter()) {
    ++diagnostics.candidate_policies;
    if (pushed_down.contains(id)) {
      ++diagnostics.skipped_pushdown;
      continue;
    }
    if (exists_handled.contains(id)) {
      ++diagnostics.skipped_exists_handled;
      continue;
    }
    const CompiledPolicy* compiled = store.live_policy(id);
    if (!compiled) continue;
    const TableKeySet* scope_tables = &tables;
    // A written-rows policy is skipped in a SELECT that does not produce the rows; otherwise it is
    // judged against the rows' tables instead of the scope's.
    if (written && written->checks_written_rows(*compiled)) {
      if (!written_from) continue;
      scope_tables = written_from;
    }
    PolicyApplicability outcome = compiled_policy_applicability(*compiled, *scope_tables, sink_key, overlap);
    if (outcome == PolicyApplicability::NotApplicable) continue;
    // The flag marks a policy to be enforced as the constant FALSE.
    result.applicable.push_back({&compiled->policy, id, outcome == PolicyApplicability::ForcedFalse});
    result.found_applicable.insert(id);
  }
  // Counted before pruning, so this includes the dominated policies, which found_applicable also
  // keeps.
  diagnostics.applicable_policies = result.applicable.size();
  if (!result.applicable.empty()) {
    DominancePruning pruned = prune_dominated_applicable_with_store(store, std::move(result.applicable), target);
    result.applicable = std::move(pruned.kept);
    diagnostics.dominated_policies = pruned.removed;
  }
  return result;
}

bool scope_has_enforcement_policies(const PolicyStore& store, const TableKeySet& tables, const TableKeySet& extra) {
  TableKeySet lookup = tables;
  lookup.insert(extra.begin(), extra.end());
  for (std::size_t id : store.enforcement_candidate_lookup(lookup).iter()) {
    const CompiledPolicy* compiled = store.live_policy(id);
    if (!compiled) continue;
    if (compiled_policy_applicability(*compiled, tables, std::nullopt, false) != PolicyApplicability::NotApplicable)
      return true;
    // A policy that does not apply to the direct tables still counts when one of its sources is
    // read only through the subqueries in extra.
    for (const TableKey& source : compiled->source_keys)
      if (extra.contains(source) && !tables.contains(source)) return true;
  }
  return false;
}

StatementRewriteSummary plan_statement_rewrite_summary(const PolicyStore& store, const sqlkit::Statement& statement) {
  // Analysis uses the DuckDB builtin aggregates. Each SELECT is resolved with no overlap, no
  // skipped ids and a default comparison target, and only its diagnostics are kept.
  const AggregateRegistry& registry = AggregateRegistry::builtins(SqlDialect::DuckDb);
  StatementAnalysis analysis = StatementAnalysis::from_statement_with_registry(statement, registry, nullptr);
  std::optional<std::string> sink;
  if (analysis.sink_key) sink = analysis.sink_key->as_str();
  StatementRewriteSummary summary;
  for (const SelectAnalysis& select : analysis.selects) {
    ScopePolicies scope = resolve_scope_policies(store, select.scope.direct_tables, sink, false, {}, {}, {});
    summary.scope_diagnostics.push_back(std::move(scope.diagnostics));
  }
  return summary;
}

}  // namespace lumaret::rewriter
