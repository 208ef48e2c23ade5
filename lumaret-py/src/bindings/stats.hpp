// The read-only statistics classes: the counters and stage times of the last rewrite that collected them,
// and the per-scope planning record of the last rewrite.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>

#include "rewrite_stats.hpp"
#include "rewriter/plan/statement_summary.hpp"

namespace lumaret::py {

struct PyRewriteStatsTimings {
  RewriteStatsTimings timings;
};

struct PyRewriteStats {
  RewriteCounters counters;
  RewriteStatsTimings timings;

  static PyRewriteStats from_stats(const RewriteStats& stats);
};

struct PyStatementRewriteSummary {
  std::uint64_t scope_count = 0;
  std::uint64_t candidate_policies = 0;
  std::uint64_t applicable_policies = 0;
  std::uint64_t dominated_policies = 0;
  std::vector<std::string> warnings;

  static PyStatementRewriteSummary from_summary(const StatementRewriteSummary& summary);
};

// Adds PyRewriteStatsTimings, PyRewriteStats and PyStatementRewriteSummary, in this order.
void add_stats_classes(nanobind::module_& m);

}  // namespace lumaret::py
