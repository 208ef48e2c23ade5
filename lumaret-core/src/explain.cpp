/*
 * Builds the explain report for one statement: the planner's scope analysis, ranked candidates and
 * chosen strategy, named steps in prose, and counts from policy planning.
 * `explain_rewrite_with_registry` runs `plan_query_with_registry`, turns its results into steps,
 * then plans the same policies again on a separate engine built in `plan_policies`.
 * `explain_statement_registered` builds on that report and replaces its policy plan with the fold
 * of the registered engine's per-scope summary. To do that it parses the SQL twice, once into IR
 * for the planner and once as a statement for the summary.
 */
#include "explain.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "parser.hpp"
#include "rewriter/plan/applicability.hpp"
#include "rewriter/rewriter.hpp"
#include "text.hpp"

namespace lumaret {

namespace {

// Any lowered form other than select, insert-select and update is reported as "passthrough".
std::string_view lowered_kind(const QueryIr& ir) {
  if (std::holds_alternative<QueryIr::Select>(ir.value)) return "select";
  if (std::holds_alternative<QueryIr::Insert>(ir.value)) return "insert_select";
  if (std::holds_alternative<QueryIr::Update>(ir.value)) return "update";
  return "passthrough";
}

std::string_view flag(bool value) { return value ? "true" : "false"; }

// `total` stays 0 when the temporary engine cannot be built.
struct PolicyPlan {
  ScopePlanDiagnostics diagnostics;
  std::size_t total = 0;
};

// The planning record of the policies for the tables the statement reads, on an engine of its own. The
// tables are those shown (by alias or name) and the base tables by name, so that an aliased table still
// finds its policies.
PolicyPlan plan_policies(const QueryIr& ir, std::span<const PolicyIr> policies, const std::vector<std::string>& visible) {
  PolicyPlan plan;
  auto engine = LumaretRewriter::from_policies(std::vector<PolicyIr>(policies.begin(), policies.end()));
  // A policy set the engine refuses still gives a report. The refusal text becomes the only
  // warning, and the counts keep their defaults.
  if (!engine) {
    plan.diagnostics.warnings.push_back(engine.error().to_string());
    return plan;
  }
  TableKeySet tables;
  // Both spellings are inserted, so a statement that reads orders as o looks up policies under o
  // and orders. The set drops names that appear in both lists.
  for (const std::string& name : visible) tables.insert(TableKey(name));
  for (const std::string& name : ir.direct_base_tables()) tables.insert(TableKey(name));
  // Counted from the store before resolution, so it includes policies that resolution does not
  // select.
  plan.total = (*engine)->store.active_count();
  // Only the diagnostics of the resolution are kept; its other results are dropped.
  plan.diagnostics = rewriter::resolve_scope_policies((*engine)->store, tables, std::nullopt, false, {}, {}, {}).diagnostics;
  return plan;
}

}  // namespace

nlohmann::ordered_json ExplainStep::to_json() const {
  nlohmann::ordered_json out;
  out["stage"] = stage;
  out["detail"] = detail;
  return out;
}

nlohmann::ordered_json RewriteExplanation::to_json() const {
  nlohmann::ordered_json out;
  out["scope"] = scope.to_json();
  out["applicable_policies"] = nlohmann::ordered_json::array();
  for (const PolicyIr& policy : applicable_policies) out["applicable_policies"].push_back(policy_to_json(policy));
  out["candidates"] = nlohmann::ordered_json::array();
  for (const CandidatePlan& candidate : candidates) out["candidates"].push_back(candidate.to_json());
  out["chosen"] = chosen.to_json();
  out["steps"] = nlohmann::ordered_json::array();
  for (const ExplainStep& step : steps) out["steps"].push_back(step.to_json());
  if (policy_plan) out["policy_plan"] = policy_plan->to_json();
  if (statement_plan) out["statement_plan"] = statement_plan->to_json();
  if (rewrite_stats) out["rewrite_stats"] = rewrite_stats->to_json();
  return out;
}

std::string RewriteExplanation::to_pretty_json() const { return pretty_json(to_json()); }

// Without a registry, the DuckDB built-in aggregates are used.
RewriteExplanation LumaretPlanner::explain_rewrite(const QueryIr& ir, std::span<const PolicyIr> policies) {
  return explain_rewrite_with_registry(ir, policies, AggregateRegistry::builtins(SqlDialect::DuckDb));
}

RewriteExplanation LumaretPlanner::explain_rewrite_with_registry(const QueryIr& ir, std::span<const PolicyIr> policies,
                                                                 const AggregateRegistry& registry) {
  PlanQueryResult plan = plan_query_with_registry(ir, policies, registry);
  const ScopeInfo& scope = plan.scope;

  std::vector<ExplainStep> steps;
  // Steps always come in the order parse, analyze, optimize, then propagation and fallback when
  // they apply, and last the policy plan.
  steps.push_back({"parse", fmt::format("Lowered statement into {}", debug_string(lowered_kind(ir)))});
  steps.push_back({"analyze", fmt::format("Visible tables: {}; aggregation={}; join={}; set_operation={}; "
                                          "non_monotonic={}; source_sets={}; policy_aggregates={}; distributive={}",
                                          fmt::join(scope.visible_tables, ", "), flag(scope.is_aggregation),
                                          flag(scope.has_join), flag(scope.has_set_operation),
                                          flag(scope.has_non_monotonic_operation),
                                          flag(scope.requires_source_set_annotations), scope.policy_aggregate_count,
                                          flag(scope.policy_aggregates_distributive))});
  steps.push_back({"optimize", fmt::format("Chose {} from {} candidate(s): {}",
                                           rewrite_strategy_name(plan.chosen.strategy), plan.candidates.size(),
                                           fmt::join(plan.chosen.strategy_reasons, "; "))});
  // Added only when the planner marked columns for propagation.
  if (scope.requires_projection_propagation)
    steps.push_back({"propagation", fmt::format("Planner marked {} propagated policy column(s)",
                                                scope.propagated_column_count)});
  // A failed rewrite still yields a full report; the failure shows up as this step.
  if (plan.chosen.rewrite_error)
    steps.push_back({"fallback", fmt::format("Rewrite failed: {}", *plan.chosen.rewrite_error)});

  // Uses the visible tables of the planner's scope, so the policy plan covers the tables the
  // analysis saw.
  PolicyPlan policy_plan = plan_policies(ir, policies, scope.visible_tables);
  steps.push_back({"policy_plan", fmt::format("total={}; candidates={}; applicable={}; dominated={}", policy_plan.total,
                                              policy_plan.diagnostics.candidate_policies,
                                              policy_plan.diagnostics.applicable_policies,
                                              policy_plan.diagnostics.dominated_policies)});

  RewriteExplanation report;
  // The moves come after every step has been formatted, because `scope` refers into `plan` and is
  // not read again after this point.
  report.scope = std::move(plan.scope);
  report.applicable_policies = std::move(plan.applicable_policies);
  report.candidates = std::move(plan.candidates);
  report.chosen = std::move(plan.chosen);
  report.steps = std::move(steps);
  // `statement_plan` and `rewrite_stats` are left empty here; only the registered variant fills
  // the statement plan.
  report.policy_plan = std::move(policy_plan.diagnostics);
  return report;
}

std::expected<RewriteExplanation, ParseError> explain_statement(std::string_view sql) {
  auto ir = parse_query_to_ir(sql);
  if (!ir) return std::unexpected(std::move(ir.error()));
  // An empty policy list, so the policy plan counts zero policies.
  return LumaretPlanner::explain_rewrite(*ir, {});
}

std::expected<RewriteExplanation, ParseError> explain_statement_registered(const LumaretRewriter& engine,
                                                                           std::string_view sql) {
  auto ir = parse_query_to_ir(sql);
  if (!ir) return std::unexpected(std::move(ir.error()));
  // A copy of the active policies, so the engine's store is only read.
  const std::vector<PolicyIr> policies = engine.policies();
  RewriteExplanation report = LumaretPlanner::explain_rewrite_with_registry(*ir, policies, engine.registry);

  // The second parse produces a statement rather than IR for the engine's summary. Its error is
  // returned the same way as the first.
  auto statement = parse_query(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  StatementRewriteSummary summary = engine.plan_statement_summary(*statement);
  // Overwrites the policy plan computed from the separate engine with the fold of the registered
  // engine's own planning.
  report.policy_plan = summary.aggregate();
  report.statement_plan = std::move(summary);
  return report;
}

}  // namespace lumaret
