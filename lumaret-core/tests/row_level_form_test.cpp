/*
 * Tests the conversion of a policy constraint into its row-level form for one scope. Each case
 * first goes through the same compile steps the engine applies: preprocess, parse, then turn
 * qualifiers into the scope's aliases. The result is either the printed predicate or the error's
 * display text. Further tests cover a stored row-level form, finding referenced source tables,
 * listing non-distributive aggregates and detecting columns outside aggregate calls.
 */
#include "rewriter/aggregates.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_compile.hpp"
#include "rewriter/columns.hpp"
#include "sql/render.hpp"
#include "sql_fixtures.hpp"

namespace lumaret::rewriter {
namespace {

using Sources = std::vector<std::string>;

struct Scan {
  const char* constraint;
  Sources sources;
  const char* alias_of_first_source = nullptr;  // the scope's alias of sources[0], if any
  // When set, the context's sink table is "target".
  bool sink = false;
  // The printed row-level predicate, or the error's display text.
  const char* expected;
};

std::string scan(const Scan& c) {
  RewriteContext context;
  if (c.sink) context.sink_table = "target";
  AliasByBase aliases;
  // Only the first source can be given an alias; the other sources are qualified by their own
  // names.
  if (c.alias_of_first_source) aliases.insert(c.sources.front(), c.alias_of_first_source);
  // Constraints reach the conversion compiled, their qualifiers already turned into the scope's aliases.
  auto compiled = parse_constraint_expr(preprocess_policy_constraint(c.constraint));
  EXPECT_TRUE(compiled.has_value()) << c.constraint;
  // An unparsable constraint yields "", so the case fails its comparison as well as the
  // expectation above.
  if (!compiled) return "";
  // rewrite_column_qualifiers returns an error only on failure; an empty result means the
  // qualifiers were rewritten.
  EXPECT_FALSE(rewrite_column_qualifiers(*compiled, aliases).has_value());
  // false marks the expression as a constraint still to be converted, not a stored row-level form.
  auto out = scan_policy_expr(std::move(*compiled), c.sources, context, aliases, false);
  return out ? sql::render_expr(*out) : out.error().to_string();
}

TEST(RowLevelForm, Conversions) {
  // For example, "sum(orders.amount) > 100" with alias o becomes "o.amount > 100"; count(DISTINCT)
  // over one row becomes 0 or 1, depending on whether the value is NULL.
  const Scan cases[] = {
      // Aggregates with row-level forms vanish; the scope's alias qualifies the columns.
      {"sum(orders.amount) > 100", {"orders"}, "o", false, "o.amount > 100"},
      {"sum(orders.amount) > 100", {"orders"}, nullptr, false, "orders.amount > 100"},
      {"count(DISTINCT t.c) > 5", {"t"}, nullptr, false, "CASE WHEN t.c IS NULL THEN 0 ELSE 1 END > 5"},
      {"count(DISTINCT t.c) > 1", {"t"}, nullptr, false, "CASE WHEN t.c IS NULL THEN 0 ELSE 1 END > 1"},
      {"avg(orders.amount) < 600 AND max(orders.amount) > 1", {"orders"}, "o", false,
       "o.amount < 600 AND o.amount > 1"},
      // UNIQUE over one row: its value is there.
      {"UNIQUE t.c", {"t"}, nullptr, false, "(CASE WHEN t.c IS NULL THEN 0 ELSE 1 END = 1)"},
      {"NOT UNIQUE t.c", {"t"}, nullptr, false, "(CASE WHEN t.c IS NULL THEN 0 ELSE 1 END <> 1)"},
      // Refusals: no whole-table check stands in for a row's own value.
      {"median(orders.x) > 5", {"orders"}, "o", false, "o.x > 5"},
      {"stddev(orders.x) > 5", {"orders"}, "o", false,
       "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: stddev(o.x)"},
      {"stddev(t.x) > 1 OR stddev(t.y) > 2", {"t"}, nullptr, false,
       "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: stddev(t.x)"},
      {"string_agg(t.x, ',') = 'a'", {"t"}, nullptr, true,
       "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: string_agg(t.x, ',')"},
      {"sum(t.x) > 1 AND stddev(t.y) > 2", {"t"}, nullptr, true,
       "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: stddev(t.y)"},
      {"stddev(t.x) > t.y", {"t"}, nullptr, false,
       "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: stddev(t.x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c), c.expected) << c.constraint;
}

TEST(RowLevelForm, StoredRowLevelFormIsTakenAsIs) {
  RewriteContext context;
  // true takes the expression as a stored row-level form and returns it unchanged.
  auto out = scan_policy_expr(testing::parse_expr_ok("o.amount > 100"), {"orders"}, context,
                              AliasByBase::single("orders", "o"), true);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(sql::render_expr(*out), "o.amount > 100");
}

TEST(RowLevelForm, ReferencedSourceTables) {
  using testing::parse_expr_ok;
  // Matching ignores case and returns the lower-cased name; the alias "o" is no source name, so
  // the second call finds nothing.
  EXPECT_EQ(referenced_source_tables(parse_expr_ok("max(Orders.x) > 0"), {"Orders"}), Sources{"orders"});
  EXPECT_EQ(referenced_source_tables(parse_expr_ok("max(o.x) > 0"), {"orders"}), Sources{});
  // c is not a source, so it is left out even though it appears in the expression.
  EXPECT_EQ(referenced_source_tables(parse_expr_ok("b.y IN (a.x, 1) AND c.z BETWEEN 1 AND a.w"), {"a", "b"}),
            (Sources{"a", "b"}));
}

TEST(RowLevelForm, Predicates) {
  using testing::parse_expr_ok;
  const AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  // Only the non-distributive calls are listed, printed, in the order they appear; sum is not
  // among them.
  EXPECT_EQ(non_distributive_aggregates(parse_expr_ok("sum(t.x) + median(t.y) > mode(t.z)"), registry),
            (Sources{"median(t.y)", "mode(t.z)"}));
  EXPECT_FALSE(column_outside_aggregate_calls(parse_expr_ok("sum(t.x) > max(t.y) + 1"), registry));
  EXPECT_TRUE(column_outside_aggregate_calls(parse_expr_ok("sum(t.x) > t.y"), registry));
  // A FILTER clause is part of its aggregate.
  EXPECT_FALSE(column_outside_aggregate_calls(parse_expr_ok("sum(t.x) FILTER (WHERE t.y > 0) > 1"), registry));
  EXPECT_TRUE(column_outside_aggregate_calls(parse_expr_ok("sum(t.x) OVER () > t.y"), registry));
}

}  // namespace
}  // namespace lumaret::rewriter
