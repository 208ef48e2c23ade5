/*
 * Exposes rewrite statistics to the host as three read-only classes that host code cannot
 * subclass. from_stats copies the counters and timings out of a RewriteStats. from_summary folds a
 * StatementRewriteSummary's per-scope diagnostics into totals with aggregate(). Once built, the
 * bound objects hold only their own copies and do not refer back to the engine's objects.
 * add_stats_classes registers PyRewriteStatsTimings before PyRewriteStats, whose timings attribute
 * returns that type, so nanobind already knows the class when the attribute is read.
 */
#include "stats.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;

namespace lumaret::py {

PyRewriteStats PyRewriteStats::from_stats(const RewriteStats& stats) {
  // The static_cast copies just the RewriteCounters base of stats. The stage times come from its
  // timings() accessor instead.
  return PyRewriteStats{static_cast<const RewriteCounters&>(stats), stats.timings()};
}

PyStatementRewriteSummary PyStatementRewriteSummary::from_summary(const StatementRewriteSummary& summary) {
  // scope_count is the number of per-scope diagnostics, not a field of the total. The host docs
  // describe the other counts as sums over scopes, so two scopes with 3 and 2 candidates would
  // show scope_count 2 and candidate_policies 5. The total is a local, so its warnings are moved
  // rather than copied.
  ScopePlanDiagnostics total = summary.aggregate();
  return PyStatementRewriteSummary{summary.scope_diagnostics.size(), total.candidate_policies,
                                   total.applicable_policies, total.dominated_policies, std::move(total.warnings)};
}

namespace {

// A read-only attribute and what it holds.
template <class Class, class Getter>
void attribute(Class& cls, const char* name, const char* doc, Getter getter) {
  // Only a getter is given, so a host assignment to the attribute fails. The doc text is passed
  // after the getter as nanobind expects.
  cls.def_prop_ro(name, getter, doc);
}

}  // namespace

void add_stats_classes(nb::module_& m) {
  using Timings = PyRewriteStatsTimings;
  nb::class_<Timings> timings(m, "PyRewriteStatsTimings", nb::is_final(),
                              "The stage times of a rewrite, in milliseconds (read-only).");
  attribute(timings, "elapsed_parse_ms", "Milliseconds spent parsing the statement.",
            [](const Timings& t) { return t.timings.elapsed_parse_ms; });
  attribute(timings, "elapsed_analysis_ms", "Milliseconds spent analysing the statement.",
            [](const Timings& t) { return t.timings.elapsed_analysis_ms; });
  attribute(timings, "elapsed_statement_tables_ms", "Milliseconds spent collecting the statement's tables.",
            [](const Timings& t) { return t.timings.elapsed_statement_tables_ms; });
  attribute(timings, "elapsed_scope_analysis_ms", "Milliseconds spent analysing SELECT scopes.",
            [](const Timings& t) { return t.timings.elapsed_scope_analysis_ms; });
  attribute(timings, "elapsed_candidate_lookup_ms", "Milliseconds spent looking up candidate policies.",
            [](const Timings& t) { return t.timings.elapsed_candidate_lookup_ms; });
  attribute(timings, "elapsed_planning_ms", "Milliseconds spent planning scope rewrites.",
            [](const Timings& t) { return t.timings.elapsed_planning_ms; });
  attribute(timings, "elapsed_rewrite_ms", "Milliseconds spent in the rewrite engine.",
            [](const Timings& t) { return t.timings.elapsed_rewrite_ms; });
  attribute(timings, "elapsed_format_ms", "Milliseconds spent printing the rewritten SQL.",
            [](const Timings& t) { return t.timings.elapsed_format_ms; });
  // The total is read as stored in the engine's timings; nothing here adds the eight stages up.
  attribute(timings, "elapsed_total_ms", "The eight stage times added up, in milliseconds.",
            [](const Timings& t) { return t.timings.elapsed_total_ms; });

  using Stats = PyRewriteStats;
  nb::class_<Stats> stats(m, "PyRewriteStats", nb::is_final(),
                          "Counters of the last rewrite run with collect_stats=True (read-only).");
  attribute(stats, "total_policies", "Active policies when the rewrite started.",
            [](const Stats& s) { return s.counters.total_policies; });
  attribute(stats, "candidate_policies", "Candidate policies, summed over the planned scopes.",
            [](const Stats& s) { return s.counters.candidate_policies; });
  attribute(stats, "applicable_policies", "Applicable policies, summed over the planned scopes.",
            [](const Stats& s) { return s.counters.applicable_policies; });
  attribute(stats, "dominated_policies", "Policies pruned as dominated by another, summed over the planned scopes.",
            [](const Stats& s) { return s.counters.dominated_policies; });
  attribute(stats, "query_nodes", "SELECT scopes found by the statement analysis.",
            [](const Stats& s) { return s.counters.query_nodes; });
  attribute(stats, "select_scopes_analyzed", "SELECT scopes rewritten.",
            [](const Stats& s) { return s.counters.select_scopes_analyzed; });
  attribute(stats, "ast_nodes_visited_analysis", "Syntax-tree nodes visited while analysing the statement.",
            [](const Stats& s) { return s.counters.ast_nodes_visited_analysis; });
  attribute(stats, "ast_nodes_visited_rewrite", "Syntax-tree nodes visited while rewriting.",
            [](const Stats& s) { return s.counters.ast_nodes_visited_rewrite; });
  attribute(stats, "policy_constraints_parsed_during_rewrite",
            "Constraint texts parsed during the rewrite for want of a parsed form.",
            [](const Stats& s) { return s.counters.policy_constraints_parsed_during_rewrite; });
  attribute(stats, "timings", "The stage times (a new PyRewriteStatsTimings on every read).",
            [](const Stats& s) { return Timings{s.timings}; });

  using Summary = PyStatementRewriteSummary;
  nb::class_<Summary> summary(m, "PyStatementRewriteSummary", nb::is_final(),
                              "The planning record of the last rewrite, folded over its scopes (read-only).");
  attribute(summary, "scope_count", "Scopes planned by the last rewrite.",
            [](const Summary& s) { return s.scope_count; });
  attribute(summary, "candidate_policies", "Candidate policies, summed over the scopes.",
            [](const Summary& s) { return s.candidate_policies; });
  attribute(summary, "applicable_policies", "Applicable policies, summed over the scopes.",
            [](const Summary& s) { return s.applicable_policies; });
  attribute(summary, "dominated_policies", "Policies pruned as dominated, summed over the scopes.",
            [](const Summary& s) { return s.dominated_policies; });
  attribute(summary, "warnings", "The scopes' planning warnings, in scope order (a new list on every read).",
            [](const Summary& s) { return s.warnings; });
}

}  // namespace lumaret::py
