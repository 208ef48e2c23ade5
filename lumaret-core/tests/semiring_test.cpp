/*
 * Tests the semiring analysis of policy constraints against the DuckDB registry. It counts every
 * aggregate call found and lists the text of each non-distributive one. It reports a semiring
 * exactly when that list is empty. Over a policy set, an unparsable constraint is listed with an
 * "unparseable::" prefix.
 */
#include "semiring.hpp"

#include <gtest/gtest.h>

#include "policy.hpp"
#include "policy_compile.hpp"

namespace lumaret {
namespace {

// Built once on first use and shared by every test, since the registry's contents never change
// here.
const AggregateRegistry& duckdb() {
  static const AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  return registry;
}

// A parse failure fails the test and yields an empty analysis, so the following expectations fail
// rather than crash.
SemiringAnalysis summary_of(const char* constraint) {
  auto expr = parse_constraint_expr(constraint);
  EXPECT_TRUE(expr.has_value()) << constraint;
  return expr ? semiring_analysis_from_expr_with_registry(*expr, duckdb()) : SemiringAnalysis{};
}

// Nested calls count separately: `sum(median(x))` counts 2 and lists only `median(x)`. A windowed
// `sum(...) OVER ()` is not counted, but the `max(x)` in its argument is. A subquery's `median(y)`
// is never seen. `count_if`, `string_agg` and `array_agg` are non-distributive.
TEST(Semiring, ClassifiesEveryAggregateCallFound) {
  struct Case {
    const char* constraint;
    std::vector<std::string> non_distributive;
    std::size_t count;
  } cases[] = {
      {"t.a > 1", {}, 0},
      {"sum(t.a) > 1 AND median(t.b) < 3", {"median(t.b)"}, 2},
      {"count(DISTINCT x) + min(x) + max(x) + avg(x) + mean(x) > 0", {}, 5},
      {"bool_and(f) OR bool_or(g) OR every(h)", {}, 3},
      {"string_agg(s, ',') = '' OR array_agg(x) = [] OR count_if(f) > 0",
       {"string_agg(s, ',')", "array_agg(x)", "count_if(f)"}, 3},
      {"sum(median(x)) > 0", {"median(x)"}, 2},
      {"CASE WHEN max(x) > 0 THEN 1 END = 1 AND x BETWEEN min(y) AND 3", {}, 2},
      // Every form is looked into but subqueries; a window call is no aggregate, its arguments may hold one.
      {"CAST(median(x) AS INT) > 1 AND x IN (SELECT median(y) FROM t)", {"median(x)"}, 1},
      {"sum(max(x)) OVER () > 1", {}, 1},
  };
  for (const auto& c : cases) {
    const auto summary = summary_of(c.constraint);
    EXPECT_EQ(summary.non_distributive, c.non_distributive) << c.constraint;
    EXPECT_EQ(summary.aggregate_count, c.count) << c.constraint;
    EXPECT_EQ(summary.is_semiring, c.non_distributive.empty()) << c.constraint;
  }
}

// The registry-free analysis gives one entry per call in reading order. Each entry holds the name
// without quotes, the call text as written, an optional reason and a distributive flag. The quoted
// `"SUM"` still counts as distributive.
TEST(Semiring, AnalysisEntriesCarryNameTextAndReason) {
  auto expr = parse_constraint_expr("\"SUM\"(t.a) > median(t.b)");
  ASSERT_TRUE(expr.has_value());
  const auto entries = analyze_constraint_expr(*expr);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (AggregateAnalysis{"SUM", "\"SUM\"(t.a)", std::nullopt, true}));
  EXPECT_EQ(entries[1], (AggregateAnalysis{"median", "median(t.b)", std::string(NON_DISTRIBUTIVE_REASON), false}));
}

// The unparsable constraint is listed as "unparseable::" plus its text and makes the set
// non-semiring. It adds nothing to the count, so 2 comes from the parsed policy alone. An empty
// set gives the default analysis.
TEST(Semiring, PolicySetSummary) {
  PolicyIr parses;
  parses.constraint = "sum(t.a) > 1 AND median(t.b) > 2";
  PolicyIr broken;
  broken.constraint = "sum(t.a) >";
  const PolicyIr policies[] = {parses, broken};
  const auto summary = analyze_policies_with_registry(policies, duckdb());
  EXPECT_EQ(summary.non_distributive, (std::vector<std::string>{"median(t.b)", "unparseable::sum(t.a) >"}));
  EXPECT_EQ(summary.aggregate_count, 2u);
  EXPECT_FALSE(summary.is_semiring);
  EXPECT_EQ(analyze_policies_with_registry({}, duckdb()), SemiringAnalysis{});
}

}  // namespace
}  // namespace lumaret
