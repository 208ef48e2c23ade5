// The per-scope planning record of one statement: the diagnostics of every planned scope, the cell in
// which a rewrite records them, their fold into one record and their JSON form.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumaret {

// The counters of one planned scope.
struct ScopePlanDiagnostics {
  std::vector<std::string> warnings;
  std::uint64_t candidate_policies = 0;
  std::uint64_t applicable_policies = 0;
  std::uint64_t dominated_policies = 0;
  std::uint64_t skipped_pushdown = 0;
  std::uint64_t skipped_exists_handled = 0;
  std::uint64_t emitted_policy_actions = 0;

  // {"candidate_policies": ..., ..., "emitted_policy_actions": ..., "warnings": [...]}
  nlohmann::ordered_json to_json() const;
  bool operator==(const ScopePlanDiagnostics&) const = default;
};

struct StatementRewriteSummary {
  // One record per planned scope, in planning order.
  std::vector<ScopePlanDiagnostics> scope_diagnostics;

  // The six counters summed over the scopes and their warnings concatenated in scope order.
  ScopePlanDiagnostics aggregate() const;
  // {"scope_diagnostics": [...]}
  nlohmann::ordered_json to_json() const;
  bool operator==(const StatementRewriteSummary&) const = default;
};

// The scopes recorded since the last reset, behind a mutex so that rewrites sharing the engine can record.
class StatementRewriteSummaryCell {
 public:
  void record_scope(ScopePlanDiagnostics diagnostics);
  void reset();
  StatementRewriteSummary snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ScopePlanDiagnostics> scopes_;
};

}  // namespace lumaret
