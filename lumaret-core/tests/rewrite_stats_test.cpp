/*
 * Tests StageDuration's exact, saturating addition, the RewriteStatsCell accumulator with its
 * reset and snapshot, the conversion of stage durations to milliseconds, and the key order of the
 * JSON export. Durations are kept as whole seconds plus nanoseconds and become floating-point
 * milliseconds only when timings() is called.
 */
#include "rewrite_stats.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace lumaret {
namespace {

using namespace std::chrono_literals;

StageDuration dur(std::uint64_t secs, std::uint32_t nanos) { return {secs, nanos}; }

// Example: 0.6 s + 0.6 s makes 1,200,000,000 ns. One second carries over, leaving 1 s and
// 200,000,000 ns. Sums past the largest seconds value stick at max seconds with 999,999,999 ns.
TEST(StageDuration, AddsExactlyWithCarry) {
  struct Case {
    StageDuration a, b, sum;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  Case cases[] = {
      {dur(0, 600'000'000), dur(0, 600'000'000), dur(1, 200'000'000)},
      {dur(2, 999'999'999), dur(0, 1), dur(3, 0)},
      {dur(1, 0), dur(0, 999'999'999), dur(1, 999'999'999)},
      // Beyond 2^64 - 1 seconds the sum stays at the largest duration.
      {dur(max, 500'000'000), dur(0, 500'000'000), dur(max, 999'999'999)},
      {dur(max - 1, 0), dur(5, 0), dur(max, 999'999'999)},
  };
  for (const auto& c : cases) {
    StageDuration got = c.a;
    got += c.b;
    EXPECT_EQ(got, c.sum) << c.a.secs << "." << c.a.nanos << " + " << c.b.secs << "." << c.b.nanos;
  }
  EXPECT_EQ(StageDuration::from_chrono(1'250'000'001ns), dur(1, 250'000'001));
  // A negative chrono duration converts to zero.
  EXPECT_EQ(StageDuration::from_chrono(-5ns), dur(0, 0));
}

TEST(RewriteStatsCell, StartsAtZeroAndResetKeepsOnlyTheTotal) {
  RewriteStatsCell cell;
  EXPECT_EQ(cell.snapshot(), RewriteStats{});
  EXPECT_EQ(cell.snapshot().timings(), RewriteStatsTimings{});

  // reset(n) sets total_policies to n. set_query_nodes overwrites the value, so 7 then 3 gives 3.
  // The other calls add to their counters.
  cell.reset(2);
  cell.set_query_nodes(7);
  cell.set_query_nodes(3);
  cell.record_select_scope();
  cell.record_select_scope();
  cell.record_constraint_parse();
  // The three arguments feed candidate, applicable and dominated counts in that order, so two
  // calls give 6, 4 and 2.
  cell.accumulate_scope_diagnostics(3, 2, 1);
  cell.accumulate_scope_diagnostics(3, 2, 1);
  cell.add_ast_nodes_visited_analysis(10);
  cell.add_ast_nodes_visited_rewrite(4);
  cell.add_ast_nodes_visited_rewrite(5);
  cell.add_elapsed_parse(dur(0, 600'000'000));
  cell.add_elapsed_parse(dur(0, 600'000'000));
  cell.add_elapsed_format(dur(0, 1'000));

  RewriteStats s = cell.snapshot();
  EXPECT_EQ(s.total_policies, 2u);
  EXPECT_EQ(s.query_nodes, 3u);
  EXPECT_EQ(s.select_scopes_analyzed, 2u);
  EXPECT_EQ(s.policy_constraints_parsed_during_rewrite, 1u);
  EXPECT_EQ(s.candidate_policies, 6u);
  EXPECT_EQ(s.applicable_policies, 4u);
  EXPECT_EQ(s.dominated_policies, 2u);
  EXPECT_EQ(s.ast_nodes_visited_analysis, 10u);
  EXPECT_EQ(s.ast_nodes_visited_rewrite, 9u);
  EXPECT_EQ(s.elapsed_parse, dur(1, 200'000'000));
  EXPECT_DOUBLE_EQ(s.timings().elapsed_parse_ms, 1200.0);

  // A second reset clears every field except the new total, as the comparison with a default value
  // plus total_policies shows.
  cell.reset(5);
  RewriteStats expected;
  expected.total_policies = 5;
  EXPECT_EQ(cell.snapshot(), expected);
}

// The pointer-to-member array gives stage i a duration of i seconds, which checks that each adder
// writes only its own field. The total is 0 + 1 + ... + 7 = 28 s, which is 28000 ms.
TEST(RewriteStatsCell, EachStageLandsInItsOwnField) {
  RewriteStatsCell cell;
  void (RewriteStatsCell::*adders[])(StageDuration) = {
      &RewriteStatsCell::add_elapsed_parse,          &RewriteStatsCell::add_elapsed_analysis,
      &RewriteStatsCell::add_elapsed_statement_tables, &RewriteStatsCell::add_elapsed_scope_analysis,
      &RewriteStatsCell::add_elapsed_candidate_lookup, &RewriteStatsCell::add_elapsed_planning,
      &RewriteStatsCell::add_elapsed_rewrite,        &RewriteStatsCell::add_elapsed_format};
  for (std::uint32_t i = 0; i < 8; ++i) (cell.*adders[i])(dur(i, 0));
  RewriteStatsTimings t = cell.snapshot().timings();
  double got[] = {t.elapsed_parse_ms,   t.elapsed_analysis_ms, t.elapsed_statement_tables_ms,
                  t.elapsed_scope_analysis_ms, t.elapsed_candidate_lookup_ms, t.elapsed_planning_ms,
                  t.elapsed_rewrite_ms, t.elapsed_format_ms};
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(got[i], i * 1000.0) << i;
  EXPECT_DOUBLE_EQ(t.elapsed_total_ms, 28000.0);
}

// The nanoseconds add up to 2,300,000,070. That carries 2 s onto the 15 whole seconds, giving 17 s
// and 300,000,070 ns. The exact EXPECT_EQ on the total requires it to come from this single
// conversion, not from adding the rounded per-stage milliseconds.
TEST(RewriteStats, TotalIsConvertedFromTheExactSumOfDurations) {
  RewriteStats s;
  s.elapsed_parse = dur(0, 100'000'001);
  s.elapsed_analysis = dur(0, 200'000'003);
  s.elapsed_statement_tables = dur(0, 300'000'007);
  s.elapsed_scope_analysis = dur(0, 700'000'011);
  s.elapsed_candidate_lookup = dur(3, 13);
  s.elapsed_planning = dur(0, 17);
  s.elapsed_rewrite = dur(0, 999'999'999);
  s.elapsed_format = dur(12, 19);
  RewriteStatsTimings t = s.timings();
  EXPECT_DOUBLE_EQ(t.elapsed_scope_analysis_ms, 700.000011);
  // 17 s and 300,000,070 ns, converted once.
  EXPECT_EQ(t.elapsed_total_ms, (17.0 + 300'000'070 / 1e9) * 1000.0);
}

// The export keeps a fixed key order. Timings are floating-point and counters are unsigned.
// 1,500,000 ns is 1.5 ms, and the total equals it because rewrite is the only stage with time.
TEST(RewriteStatsExport, JsonHasEveryKeyInOrder) {
  RewriteStatsCell cell;
  cell.reset(4);
  cell.accumulate_scope_diagnostics(3, 2, 1);
  cell.add_elapsed_rewrite(dur(0, 1'500'000));
  auto json = RewriteStatsExport::from_stats(cell.snapshot()).to_json();

  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"total_policies", "candidate_policies", "applicable_policies",
                                            "dominated_policies", "query_nodes", "select_scopes_analyzed",
                                            "ast_nodes_visited_analysis", "ast_nodes_visited_rewrite",
                                            "policy_constraints_parsed_during_rewrite", "timings"}));
  std::vector<std::string> timing_keys;
  for (const auto& [key, value] : json["timings"].items()) {
    timing_keys.push_back(key);
    EXPECT_TRUE(value.is_number_float()) << key;
  }
  EXPECT_EQ(timing_keys,
            (std::vector<std::string>{"elapsed_parse_ms", "elapsed_analysis_ms", "elapsed_statement_tables_ms",
                                      "elapsed_scope_analysis_ms", "elapsed_candidate_lookup_ms",
                                      "elapsed_planning_ms", "elapsed_rewrite_ms", "elapsed_format_ms",
                                      "elapsed_total_ms"}));
  EXPECT_EQ(json["total_policies"], 4);
  EXPECT_EQ(json["candidate_policies"], 3);
  EXPECT_TRUE(json["dominated_policies"].is_number_unsigned());
  EXPECT_DOUBLE_EQ(json["timings"]["elapsed_rewrite_ms"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(json["timings"]["elapsed_total_ms"].get<double>(), 1.5);
}

}  // namespace
}  // namespace lumaret
