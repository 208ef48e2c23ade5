// The query planner of the explain report: it summarises one lowered statement, picks the policies that
// apply to it, ranks the rewrite strategies and runs the real rewrite on a throw-away engine, so that the
// report shows the SQL the engine would produce. Stateless: every input is handed in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "aggregate_registry.hpp"
#include "ir.hpp"
#include "optimizer.hpp"
#include "policy.hpp"

namespace lumaret {

struct RewriteExplanation;

struct ChosenPlan {
  RewriteStrategy strategy = RewriteStrategy::StableOutputFallback;
  // The real rewrite's SQL, or the statement's text unchanged when it failed.
  std::string rewritten_sql;
  std::vector<std::string> finalize_metadata;
  // The display text of the real rewrite's error.
  std::optional<std::string> rewrite_error;
  std::vector<std::string> strategy_reasons;
  // The runners-up (at most three), each as "Strategy: reason; reason".
  std::vector<std::string> skipped_strategies;

  // Keys in field order; "rewrite_error" is null when absent.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ChosenPlan&) const = default;
};

struct PlanQueryResult {
  ScopeInfo scope;
  std::vector<PolicyIr> applicable_policies;
  std::vector<CandidatePlan> candidates;
  ChosenPlan chosen;
};

// The tables a statement shows, each by alias when it has one, else by name: the FROM tables of a SELECT;
// those of an INSERT's source SELECT, then its target; an UPDATE's target, then its FROM tables; none for
// any other statement.
std::vector<std::string> visible_tables(const QueryIr& ir);

// Whether the SQL text, its words joined by single blanks, padded with one blank on each side and
// upper-cased (ASCII), contains one of the phrases (blanks included, e.g. " JOIN ").
bool raw_contains_any(std::string_view sql, std::span<const std::string_view> phrases);

class LumaretPlanner {
 public:
  // Never fails: an error of the real rewrite is recorded in the chosen plan.
  static PlanQueryResult plan_query_with_registry(const QueryIr& ir, std::span<const PolicyIr> policies,
                                                  const AggregateRegistry& registry);

  // The explain report (explain.hpp), with the DuckDB built-in aggregates or the given registry.
  static RewriteExplanation explain_rewrite(const QueryIr& ir, std::span<const PolicyIr> policies);
  static RewriteExplanation explain_rewrite_with_registry(const QueryIr& ir, std::span<const PolicyIr> policies,
                                                          const AggregateRegistry& registry);
};

}  // namespace lumaret
