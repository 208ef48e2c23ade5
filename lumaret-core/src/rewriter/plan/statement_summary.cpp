/*
 * Sums and serialises the planning diagnostics of each SELECT scope, and keeps the mutex-guarded
 * list that concurrent rewrites append to. record_scope, reset and snapshot all take the same
 * lock, so a snapshot never sees a half-appended record. aggregate and to_json both keep scope
 * order.
 */
#include "rewriter/plan/statement_summary.hpp"

#include <utility>

namespace lumaret {

nlohmann::ordered_json ScopePlanDiagnostics::to_json() const {
  nlohmann::ordered_json out;
  // ordered_json keeps insertion order, so the keys come out in this order with warnings last.
  out["candidate_policies"] = candidate_policies;
  out["applicable_policies"] = applicable_policies;
  out["dominated_policies"] = dominated_policies;
  out["skipped_pushdown"] = skipped_pushdown;
  out["skipped_exists_handled"] = skipped_exists_handled;
  out["emitted_policy_actions"] = emitted_policy_actions;
  out["warnings"] = warnings;
  return out;
}

ScopePlanDiagnostics StatementRewriteSummary::aggregate() const {
  ScopePlanDiagnostics total;
  for (const ScopePlanDiagnostics& scope : scope_diagnostics) {
    total.candidate_policies += scope.candidate_policies;
    total.applicable_policies += scope.applicable_policies;
    total.dominated_policies += scope.dominated_policies;
    total.skipped_pushdown += scope.skipped_pushdown;
    total.skipped_exists_handled += scope.skipped_exists_handled;
    total.emitted_policy_actions += scope.emitted_policy_actions;
    total.warnings.insert(total.warnings.end(), scope.warnings.begin(), scope.warnings.end());
  }
  return total;
}

nlohmann::ordered_json StatementRewriteSummary::to_json() const {
  nlohmann::ordered_json scopes = nlohmann::ordered_json::array();
  for (const ScopePlanDiagnostics& scope : scope_diagnostics) scopes.push_back(scope.to_json());
  nlohmann::ordered_json out;
  out["scope_diagnostics"] = std::move(scopes);
  return out;
}

void StatementRewriteSummaryCell::record_scope(ScopePlanDiagnostics diagnostics) {
  std::lock_guard lock(mutex_);
  scopes_.push_back(std::move(diagnostics));
}

void StatementRewriteSummaryCell::reset() {
  // old is declared before the lock, so it is destroyed after the lock is released and the
  // swapped-out records are freed outside the critical section.
  std::vector<ScopePlanDiagnostics> old;
  std::lock_guard lock(mutex_);
  old.swap(scopes_);
}

StatementRewriteSummary StatementRewriteSummaryCell::snapshot() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can read it without holding the lock.
  return StatementRewriteSummary{scopes_};
}

}  // namespace lumaret
