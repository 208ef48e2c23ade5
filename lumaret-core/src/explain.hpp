// The explain report: how the engine sees one statement and what it would do with it, as one JSON
// document: the planner's summary, the applicable policies, the ranked strategies, the chosen plan with the
// real rewrite's SQL (or its error), named steps in plain language and the planning record of the policies.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics.hpp"
#include "planner.hpp"
#include "rewrite_stats.hpp"
#include "rewriter/plan/statement_summary.hpp"

namespace lumaret {

class LumaretRewriter;

struct ExplainStep {
  std::string stage;
  std::string detail;

  // {"stage": ..., "detail": ...}
  nlohmann::ordered_json to_json() const;
  bool operator==(const ExplainStep&) const = default;
};

struct RewriteExplanation {
  ScopeInfo scope;
  std::vector<PolicyIr> applicable_policies;
  std::vector<CandidatePlan> candidates;
  ChosenPlan chosen;
  std::vector<ExplainStep> steps;
  std::optional<ScopePlanDiagnostics> policy_plan;
  std::optional<StatementRewriteSummary> statement_plan;
  std::optional<RewriteStatsExport> rewrite_stats;

  // The fields as keys in field order; the three optional ones only when present.
  nlohmann::ordered_json to_json() const;
  // The document with two-space indentation.
  std::string to_pretty_json() const;
};

// The report of a statement with no policies and the DuckDB built-in aggregates. Fails only when the text
// does not parse or lower (DuckDB dialect).
std::expected<RewriteExplanation, ParseError> explain_statement(std::string_view sql);

// The report over the engine's active policies with a copy of its aggregate registry, whose policy plan is
// replaced by the fold of the statement's per-scope planning against the engine's own store, which also
// becomes the statement plan. The engine and its result cells are not touched. Fails only when the text
// does not parse or lower (DuckDB dialect).
std::expected<RewriteExplanation, ParseError> explain_statement_registered(const LumaretRewriter& engine,
                                                                           std::string_view sql);

}  // namespace lumaret
