/*
 * Tests two rewrites of policy constraints. `transform_scan_aggregates` replaces each aggregate
 * call with the value it takes over a single row, or keeps the call when the registry gives it no
 * such form. `decompose_composed_aggregates_recursive` rewrites averages as sum over count. Each
 * check parses a constraint, transforms it and compares the rendered SQL with the expected text.
 * The DuckDB registry supplies the built-in row forms, and aggregates the user registers or
 * introspection merges override them.
 */
#include "rewriter/scan_aggregates.hpp"

#include <gtest/gtest.h>

#include "policy_compile.hpp"
#include "sql/render.hpp"

namespace lumaret::rewriter {
namespace {

// On a parse failure the test is marked failed, and a NULL literal is returned so the case still
// runs and then fails on its comparison instead of stopping the loop.
sqlkit::Expr parse(const std::string& text) {
  auto expr = parse_constraint_expr(text);
  EXPECT_TRUE(expr.has_value()) << text;
  return expr ? std::move(*expr) : sqlkit::Expr(sqlkit::NullLit{});
}

// Errors are turned into text starting with "error: ", so one string comparison covers both a
// wrong rewrite and an unexpected refusal.
std::string scan_form(const std::string& text, const AggregateRegistry& registry) {
  auto out = transform_scan_aggregates(parse(text), registry);
  return out ? sql::render_expr(*out) : "error: " + out.error().to_string();
}

struct Case {
  const char* input;
  const char* expected;
};

// A top-level `count(DISTINCT c) = 1` becomes a null test. The same count inside parentheses or an
// AND keeps the general CASE form. `count(*)` becomes 1, and `sum(x) / count(x)` over the same
// argument collapses to x. Any FILTER or OVER keeps the call unchanged.
TEST(ScanAggregates, RowLevelFormsUnderDuckDbBuiltins) {
  const auto registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  const Case cases[] = {
      {"count(DISTINCT c) = 1", "c IS NOT NULL"},
      // A count of one row is 1 unless the value is null, with or without DISTINCT.
      {"(count(DISTINCT c) = 1)", "(CASE WHEN c IS NULL THEN 0 ELSE 1 END = 1)"},
      {"count(x) > 10", "CASE WHEN x IS NULL THEN 0 ELSE 1 END > 10"},
      {"count(DISTINCT c) = 1 AND sum(x) > 5", "CASE WHEN c IS NULL THEN 0 ELSE 1 END = 1 AND x > 5"},
      {"count(*) >= 1", "1 >= 1"},
      {"analytics.count(x) > 0", "CASE WHEN x IS NULL THEN 0 ELSE 1 END > 0"},
      {"sum(amount) > 100", "amount > 100"},
      {"\"SUM\"(amount) > 100", "amount > 100"},
      {"min(x) > 1 OR max(y) < 2", "x > 1 OR y < 2"},
      {"bool_and(f) AND every(g) AND any_value(h) = 1", "f AND g AND h = 1"},
      // The average of one row is its value.
      {"avg(amount) > 10", "amount > 10"},
      {"sum(x) / count(x) > 3", "x > 3"},
      {"avg(x) FILTER (WHERE y) > 3", "avg(x) FILTER (WHERE y) > 3"},
      {"sum(x) FILTER (WHERE y) / count(x) FILTER (WHERE y) > 3",
       "sum(x) FILTER (WHERE y) / count(x) FILTER (WHERE y) > 3"},
      {"sum(x) / count(y) > 3", "x / CASE WHEN y IS NULL THEN 0 ELSE 1 END > 3"},
      {"count_if(flag) > 0", "CASE WHEN flag THEN 1 ELSE 0 END > 0"},
      {"array_agg(x) IS NOT NULL", "[x] IS NOT NULL"},
      {"array_agg(x) = [1]", "[x] = [1]"},
      {"list(x) = [1]", "[x] = [1]"},
      // Aggregates inside any other expression form.
      {"coalesce(sum(x), 0) > 5", "coalesce(x, 0) > 5"},
      {"sum(x) BETWEEN 1 AND 5 AND CAST(max(y) AS INT) IN (1, count(z))",
       "x BETWEEN 1 AND 5 AND CAST(y AS INT) IN (1, CASE WHEN z IS NULL THEN 0 ELSE 1 END)"},
      // The middle, the most frequent value and a quantile of one value are that value; a call that orders
      // its rows itself or asks for several quantiles keeps its call, as does an aggregate without such a form.
      {"median(x) > 1 AND string_agg(s, ',') = 'a'", "x > 1 AND string_agg(s, ',') = 'a'"},
      {"mode(s) = 'a' AND quantile_cont(x, 0.9) < quantile_disc(y, 0.1)", "s = 'a' AND x < y"},
      {"quantile_cont(x, [0.1, 0.9]) = [1, 2]", "quantile_cont(x, [0.1, 0.9]) = [1, 2]"},
      {"mode() WITHIN GROUP (ORDER BY x) = 1", "mode() WITHIN GROUP (ORDER BY x) = 1"},
      {"median(x) FILTER (WHERE y) > 1 OR stddev(x) > 1", "median(x) FILTER (WHERE y) > 1 OR stddev(x) > 1"},
      {"CASE WHEN max(x) > 1 THEN sum(y) ELSE 0 END > 2", "CASE WHEN x > 1 THEN y ELSE 0 END > 2"},
      // Filtered and windowed aggregates are not the row's own value.
      {"sum(x) FILTER (WHERE y) > 1", "sum(x) FILTER (WHERE y) > 1"},
      {"count(DISTINCT c) FILTER (WHERE y) = 1", "count(DISTINCT c) FILTER (WHERE y) = 1"},
      {"sum(x) OVER () > 1", "sum(x) OVER () > 1"},
      // The substituted argument keeps its grouping.
      {"sum(t.a + t.b) * 2 > 10", "(t.a + t.b) * 2 > 10"},
      {"-sum(t.a - t.b) < 0", "-(t.a - t.b) < 0"},
  };
  // Each failing case reports its input, so one wrong form does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(scan_form(c.input, registry), c.expected) << c.input;
}

// A user registration or an introspected snapshot replaces the built-in entry. `sum` registered as
// distributive-inline, `my_agg` as scan-transformable and introspected `list` all keep their
// calls. `max`, left alone, is still rewritten.
TEST(ScanAggregates, DeclaredAggregatesKeepTheirCalls) {
  auto registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  registry.register_user_aggregate("sum", std::nullopt, AggregateClassification::DistributiveInline);
  registry.register_user_aggregate("my_agg", std::nullopt, AggregateClassification::ScanTransformable);
  AggregateFunctionSnapshot declared;
  declared.name = "list";
  declared.classification = "scan_transformable";
  // `merge_introspected` reads a span of snapshots; the span here holds the single declared one.
  registry.merge_introspected(std::span(&declared, 1));
  EXPECT_EQ(scan_form("sum(x) > 1", registry), "sum(x) > 1");
  EXPECT_EQ(scan_form("my_agg(x) > 1", registry), "my_agg(x) > 1");
  EXPECT_EQ(scan_form("list(x) = [1]", registry), "list(x) = [1]");
  EXPECT_EQ(scan_form("max(x) > 1", registry), "x > 1");
}

// `avg` and `mean`, in any letter case, become sum over count with DISTINCT and FILTER copied to
// both calls. `avg()` becomes `sum(NULL) / count(NULL)`. The quotient is parenthesized when it is
// itself a divisor. Schema-qualified and windowed calls stay, and so does a call under CAST.
TEST(DecomposeComposedAggregates, AveragesBecomeSumOverCount) {
  const Case cases[] = {
      {"coalesce(avg(x), 0) > 5", "coalesce(sum(x) / count(x), 0) > 5"},
      {"avg(DISTINCT x) > 1", "sum(DISTINCT x) / count(DISTINCT x) > 1"},
      {"avg(x) FILTER (WHERE y > 0) > 1",
       "sum(x) FILTER (WHERE y > 0) / count(x) FILTER (WHERE y > 0) > 1"},
      {"avg() > 1", "sum(NULL) / count(NULL) > 1"},
      {"AVG(x) > Mean(y)", "sum(x) / count(x) > sum(y) / count(y)"},
      {"2 / avg(x) > 1", "2 / (sum(x) / count(x)) > 1"},
      {"CASE WHEN avg(x) > 1 THEN 1 END = 1", "CASE WHEN sum(x) / count(x) > 1 THEN 1 END = 1"},
      {"analytics.avg(x) > 1", "analytics.avg(x) > 1"},
      {"avg(x) OVER (PARTITION BY y) > 1", "avg(x) OVER (PARTITION BY y) > 1"},
      {"CAST(avg(x) AS INT) > 1", "CAST(avg(x) AS INT) > 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql::render_expr(decompose_composed_aggregates_recursive(parse(c.input))), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace lumaret::rewriter
