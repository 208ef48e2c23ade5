#include "stats.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;

namespace lumaret::py {

PyRewriteStats PyRewriteStats::from_stats(const RewriteStats& stats) {
  return PyRewriteStats{static_cast<const RewriteCounters&>(stats), stats.timings()};
}

PyStatementRewriteSummary PyStatementRewriteSummary::from_summary(const StatementRewriteSummary& summary) {
  ScopePlanDiagnostics total = summary.aggregate();
  return PyStatementRewriteSummary{summary.scope_diagnostics.size(), total.candidate_policies,
                                   total.applicable_policies, total.dominated_policies, std::move(total.warnings)};
}

namespace {

// A read-only attribute with an empty documentation text.
template <class Class, class Getter>
void attribute(Class& cls, const char* name, Getter getter) {
  cls.def_prop_ro(name, getter, "");
}

}  // namespace

void add_stats_classes(nb::module_& m) {
  nb::class_<PyRewriteStatsTimings> timings(m, "PyRewriteStatsTimings", nb::is_final());
  attribute(timings, "elapsed_parse_ms", [](const PyRewriteStatsTimings& t) { return t.timings.elapsed_parse_ms; });
  attribute(timings, "elapsed_analysis_ms",
            [](const PyRewriteStatsTimings& t) { return t.timings.elapsed_analysis_ms; });
  attribute(timings, "elapsed_statement_tables_ms",
            [](const PyRewriteStatsTimings& t) { return t.timings.elapsed_statement_tables_ms; });
  attribute(timings, "elapsed_scope_analysis_ms",
            [](const PyRewriteStatsTimings& t) { return t.timings.elapsed_scope_analysis_ms; });
  attribute(timings, "elapsed_candidate_lookup_ms",
            [](const PyRewriteStatsTimings& t) { return t.timings.elapsed_candidate_lookup_ms; });
  attribute(timings, "elapsed_planning_ms",
            [](const PyRewriteStatsTimings& t) { return t.timings.elapsed_planning_ms; });
  attribute(timings, "elapsed_rewrite_ms", [](const PyRewriteStatsTimings& t) { return t.timings.elapsed_rewrite_ms; });
  attribute(timings, "elapsed_format_ms", [](const PyRewriteStatsTimings& t) { return t.timings.elapsed_format_ms; });
  attribute(timings, "elapsed_total_ms", [](const PyRewriteStatsTimings& t) { return t.timings.elapsed_total_ms; });

  nb::class_<PyRewriteStats> stats(m, "PyRewriteStats", nb::is_final());
  attribute(stats, "total_policies", [](const PyRewriteStats& s) { return s.counters.total_policies; });
  attribute(stats, "candidate_policies", [](const PyRewriteStats& s) { return s.counters.candidate_policies; });
  attribute(stats, "applicable_policies", [](const PyRewriteStats& s) { return s.counters.applicable_policies; });
  attribute(stats, "dominated_policies", [](const PyRewriteStats& s) { return s.counters.dominated_policies; });
  attribute(stats, "query_nodes", [](const PyRewriteStats& s) { return s.counters.query_nodes; });
  attribute(stats, "select_scopes_analyzed",
            [](const PyRewriteStats& s) { return s.counters.select_scopes_analyzed; });
  attribute(stats, "ast_nodes_visited_analysis",
            [](const PyRewriteStats& s) { return s.counters.ast_nodes_visited_analysis; });
  attribute(stats, "ast_nodes_visited_rewrite",
            [](const PyRewriteStats& s) { return s.counters.ast_nodes_visited_rewrite; });
  attribute(stats, "policy_constraints_parsed_during_rewrite",
            [](const PyRewriteStats& s) { return s.counters.policy_constraints_parsed_during_rewrite; });
  attribute(stats, "timings", [](const PyRewriteStats& s) { return PyRewriteStatsTimings{s.timings}; });

  nb::class_<PyStatementRewriteSummary> summary(m, "PyStatementRewriteSummary", nb::is_final());
  attribute(summary, "scope_count", [](const PyStatementRewriteSummary& s) { return s.scope_count; });
  attribute(summary, "candidate_policies", [](const PyStatementRewriteSummary& s) { return s.candidate_policies; });
  attribute(summary, "applicable_policies",
            [](const PyStatementRewriteSummary& s) { return s.applicable_policies; });
  attribute(summary, "dominated_policies", [](const PyStatementRewriteSummary& s) { return s.dominated_policies; });
  attribute(summary, "warnings", [](const PyStatementRewriteSummary& s) { return s.warnings; });
}

}  // namespace lumaret::py
