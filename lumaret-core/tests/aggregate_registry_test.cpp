/*
 * Tests of the aggregate registry: its built-in tables per dialect, lookups by name and alias, the
 * recognition of aggregate names and calls, name normalisation, the scan-transformable test,
 * classification text, the merging of catalog snapshots and host declarations, and whether a
 * lowered SELECT aggregates. Most tests take a registry of their own from `for_dialect` and change
 * or query it. `AggregateRegistry::builtins` hands out a shared registry by reference and is only
 * read. Each table-driven case streams its input into the failure message, so a failing row names
 * itself.
 */
#include "aggregate_registry.hpp"

#include "ir.hpp"
#include "sql/expr.hpp"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

using AC = AggregateClassification;

// The counts are of keys, not of functions: an alias or a schema-qualified name is a key of its
// own (the merge test below adds three keys for one function). Of these dialects only ClickHouse
// turns combinators on, and every built-in entry reports the Builtin source.
TEST(AggregateRegistry, BuiltinKeyCountsPerDialect) {
  struct Case {
    SqlDialect dialect;
    std::size_t keys;
  };
  // Adding, removing or aliasing a built-in name in any dialect's list changes these numbers.
  Case cases[] = {{SqlDialect::DuckDb, 81},      {SqlDialect::Postgres, 57},   {SqlDialect::Sqlite, 24},
                  {SqlDialect::ClickHouse, 275}, {SqlDialect::DataFusion, 50}, {SqlDialect::Umbra, 57},
                  {SqlDialect::Generic, 13}};
  for (const auto& c : cases) {
    auto r = AggregateRegistry::for_dialect(c.dialect);
    EXPECT_EQ(r.functions().size(), c.keys) << static_cast<int>(c.dialect);
    EXPECT_EQ(r.combinators(), c.dialect == SqlDialect::ClickHouse);
    for (const auto& [key, f] : r.functions()) EXPECT_EQ(f.source, AggregateSource::Builtin) << key;
  }
}

// Where two names lead to one function, the order in which the built-in lists are filled decides
// which key holds which entry.
TEST(AggregateRegistry, EntriesThatTheInsertionOrderDecides) {
  auto duck = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  auto pg = AggregateRegistry::for_dialect(SqlDialect::Postgres);

  const AggregateFunction* mean = duck.lookup("mean");
  ASSERT_NE(mean, nullptr);
  // "mean" answers with an entry named mean and no aliases, while avg's entry still lists "mean"
  // as its alias: looking up "mean" does not reach avg.
  EXPECT_EQ(*mean, (AggregateFunction{"mean", {}, std::nullopt, AggregateSource::Builtin, AC::DecomposableInline}));
  EXPECT_EQ(duck.lookup("avg")->aliases, std::vector<std::string>{"mean"});

  // In Postgres both keys hold one entry, named bool_and with "every" as its alias.
  for (const char* key : {"every", "bool_and"}) {
    const AggregateFunction* f = pg.lookup(key);
    ASSERT_NE(f, nullptr) << key;
    EXPECT_EQ(f->name, "bool_and") << key;
    EXPECT_EQ(f->aliases, std::vector<std::string>{"every"}) << key;
  }

  EXPECT_EQ(duck.lookup("list")->name, "list");
  EXPECT_EQ(pg.lookup("list")->name, "array_agg");
  EXPECT_EQ(duck.lookup("countif")->name, "count_if");
  EXPECT_EQ(duck.lookup("count_if")->classification, AC::ScanTransformable);
  EXPECT_EQ(pg.lookup("regr_count")->classification, AC::Opaque);
  // A dialect's list names the common aggregates too; they keep their classes.
  for (SqlDialect dialect : {SqlDialect::DuckDb, SqlDialect::ClickHouse, SqlDialect::DataFusion})
    for (const char* key : {"count", "sum", "min", "max", "avg"})
      EXPECT_TRUE(is_distributive(AggregateRegistry::for_dialect(dialect).lookup(key)->classification)) << key;
}

// Names match whatever their case, quotes or schema. In ClickHouse, combinator suffixes (If,
// OrNull, State, Merge, ForEach, ArgMax, OrDefault) stack on an aggregate base. A suffix with no
// aggregate base ("IfIf", "upperIf") is no aggregate. Without combinators, DuckDB does not read
// "sumIf" as sumIf.
TEST(AggregateRegistry, AggregateNamesWithSchemasQuotesAndCombinators) {
  struct Case {
    SqlDialect dialect;
    const char* name;
    bool aggregate;
  };
  Case cases[] = {
      {SqlDialect::DuckDb, "SUM", true},
      {SqlDialect::DuckDb, "Sum", true},
      {SqlDialect::DuckDb, "\"SUM\"", true},
      {SqlDialect::DuckDb, "analytics.sum", true},
      {SqlDialect::DuckDb, "\"analytics\".\"sum\"", true},
      {SqlDialect::DuckDb, "sumIf", false},
      {SqlDialect::DuckDb, "countif", true},
      {SqlDialect::DuckDb, "upper", false},
      {SqlDialect::ClickHouse, "sumIf", true},
      {SqlDialect::ClickHouse, "countDistinct", true},
      {SqlDialect::ClickHouse, "avgOrNull", true},
      {SqlDialect::ClickHouse, "sumSimpleState", true},
      {SqlDialect::ClickHouse, "analytics.uniqMerge", true},
      {SqlDialect::ClickHouse, "groupArrayForEach", true},
      {SqlDialect::ClickHouse, "sumIfOrNull", true},  // combinators stack
      {SqlDialect::ClickHouse, "uniqMergeState", true},
      {SqlDialect::ClickHouse, "medianExactForEachOrDefault", true},
      {SqlDialect::ClickHouse, "stddevPopArgMax", true},
      {SqlDialect::ClickHouse, "multiIf", false},
      {SqlDialect::ClickHouse, "arrayMap", false},
      {SqlDialect::ClickHouse, "IfIf", false},
      {SqlDialect::ClickHouse, "rank", false},  // only over a window
      {SqlDialect::DuckDb, "geomean", true},  // a macro over avg
      {SqlDialect::DuckDb, "weighted_avg", true},
      {SqlDialect::DataFusion, "approx_median", true},
      {SqlDialect::DataFusion, "percentile_cont", true},
      {SqlDialect::ClickHouse, "if", false},
      {SqlDialect::ClickHouse, "map", false},
      {SqlDialect::ClickHouse, "upperIf", false},
      {SqlDialect::Postgres, "jsonb_agg", true},
      {SqlDialect::Generic, "median", false},
      {SqlDialect::Generic, "bool_or", true},
  };
  // A fresh registry for each case, so no case sees another's changes.
  for (const auto& c : cases) {
    auto r = AggregateRegistry::for_dialect(c.dialect);
    EXPECT_EQ(r.is_aggregate_name(c.name), c.aggregate) << c.name << " in " << static_cast<int>(c.dialect);
  }
}

// DuckDB's max(x, n) aggregates (the n greatest values); elsewhere a max or min of several arguments is no
// aggregate: SQLite's is the scalar greater or lesser value.
TEST(AggregateRegistry, AggregateCallsByTheirArguments) {
  struct Case {
    SqlDialect dialect;
    const char* call;
    bool aggregate;
  };
  Case cases[] = {
      {SqlDialect::Sqlite, "max(a, b)", false},       {SqlDialect::Sqlite, "MIN(a, b, c)", false},
      {SqlDialect::Sqlite, "max(a)", true},           {SqlDialect::Sqlite, "min(DISTINCT a)", true},
      {SqlDialect::Sqlite, "max(a, b) FILTER (WHERE a > 0)", true},
      {SqlDialect::DuckDb, "max(a, 2)", true},        {SqlDialect::DuckDb, "min(a, 2)", true},
      {SqlDialect::Postgres, "max(a, 2)", false},     {SqlDialect::ClickHouse, "max(a, 2)", false},
      {SqlDialect::ClickHouse, "maxIf(a, b > 0)", true}, {SqlDialect::DataFusion, "min(a, 2)", false},
      {SqlDialect::Sqlite, "sum(a)", true},           {SqlDialect::Sqlite, "group_concat(a, ',')", true},
  };
  // Each call is parsed as a projection expression and judged twice: on the call node alone and
  // through the whole expression. The two answers must agree with the expected one.
  for (const auto& c : cases) {
    auto parsed = sql::parse_projection_expr(c.call);
    ASSERT_TRUE(parsed.has_value()) << c.call;
    const auto* call = parsed->get_if<sqlkit::Function>();
    ASSERT_NE(call, nullptr) << c.call;
    const AggregateRegistry& r = AggregateRegistry::builtins(c.dialect);
    EXPECT_EQ(r.is_aggregate_call(*call), c.aggregate) << c.call << " in " << static_cast<int>(c.dialect);
    EXPECT_EQ(r.expr_contains_aggregate(*parsed), c.aggregate) << c.call << " in " << static_cast<int>(c.dialect);
  }
}

// Lowercase after the quotes are taken off; spaces are kept. `""x""` and `"x"` both give x, and an
// empty quoted name gives the empty text. Only the outermost quotes of `"A"."B"` go, so the name
// is not split at its dot.
TEST(AggregateRegistry, NormalizeName) {
  EXPECT_EQ(normalize_name("\"MyAgg\""), "myagg");
  EXPECT_EQ(normalize_name("\"\"x\"\""), "x");
  EXPECT_EQ(normalize_name(" Sum "), " sum ");
  EXPECT_EQ(normalize_name("\"\""), "");
  EXPECT_EQ(normalize_name("\"A\".\"B\""), "a\".\"b");
}

// A known name is judged by its class; an unknown schema-qualified name falls back to its bare
// name. Unknown names are judged by their text: approx_distinct and my_count_if_v2 pass, my_list
// does not.
TEST(AggregateRegistry, ScanTransformableByClassOrName) {
  auto duck = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  auto generic = AggregateRegistry::for_dialect(SqlDialect::Generic);
  struct Case {
    const AggregateRegistry* r;
    const char* name;
    bool expected;
  };
  Case cases[] = {
      {&duck, "approx_distinct", true},  // not registered anywhere
      {&duck, "regr_count", true},       // registered in no DuckDB list, count-like
      {&duck, "count_if", true},
      {&duck, "analytics.array_agg", true},
      {&duck, "my_count_if_v2", true},
      {&duck, "\"LIST\"", true},
      {&duck, "analytics.list", true},  // by class, through the bare-name lookup
      {&generic, "my.list", true},      // the "array_agg" entry under "list"
      {&generic, "my_list", false},
      {&duck, "arbitrary", true},
      {&duck, "any_value", true},
      {&duck, "x.any_value", false},    // Opaque by class; the equality tests see the whole text
      {&duck, "sum", false},
      {&duck, "count", true},
      {&duck, "median", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r->is_scan_transformable(c.name), c.expected) << c.name;
}

// Surrounding whitespace and case do not matter, and the longer UNKNOWN_CUSTOM_AGGREGATE is
// accepted. Any text not listed, the empty one and "distributive" included, gives Opaque.
TEST(AggregateClassification, FromText) {
  struct Case {
    const char* text;
    AC expected;
  };
  Case cases[] = {{"  Distributive_Inline\t", AC::DistributiveInline},
                  {"decomposable_inline", AC::DecomposableInline},
                  {"SCAN_TRANSFORMABLE", AC::ScanTransformable},
                  {"unknown_custom", AC::UnknownCustom},
                  {"UNKNOWN_CUSTOM_AGGREGATE", AC::UnknownCustom},
                  {"", AC::Opaque},
                  {"opaque", AC::Opaque},
                  {"distributive", AC::Opaque}};
  for (const auto& c : cases) EXPECT_EQ(parse_classification(c.text), c.expected) << c.text;
  // DecomposableInline still counts as distributive; ScanTransformable does not.
  EXPECT_TRUE(is_distributive(AC::DecomposableInline));
  EXPECT_FALSE(is_distributive(AC::ScanTransformable));
}

// Builds a catalog snapshot: name, schema, aliases, classification text and source text, in that
// order, the last four absent unless given.
AggregateFunctionSnapshot snap(std::string name, std::optional<std::string> schema = std::nullopt,
                               std::vector<std::string> aliases = {},
                               std::optional<std::string> classification = std::nullopt,
                               std::optional<std::string> source = std::nullopt) {
  return {std::move(name), std::move(schema), std::move(aliases), std::move(classification), std::move(source)};
}

// Merging snapshots of catalog aggregates into the DuckDB built-ins; each step reads the state the
// earlier steps left.
TEST(AggregateRegistry, MergeCatalogAggregates) {
  auto r = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  const AggregateFunction builtin_count = *r.lookup("count");

  // A snapshot of a built-in name without a classification leaves the built-in entry untouched.
  // This holds even with a schema and an alias, neither of which gets a key.
  r.merge_introspected(std::vector{snap("count")});
  EXPECT_EQ(*r.lookup("count"), builtin_count);
  r.merge_introspected(std::vector{snap("COUNT", "s", {"tally"})});
  EXPECT_EQ(*r.lookup("count"), builtin_count);
  EXPECT_EQ(r.lookup("s.count"), r.lookup("count"));  // no schema key was added: falls back to the bare name
  EXPECT_FALSE(r.is_aggregate_name("tally"));

  // With a classification the snapshot replaces the built-in entry, and the entry's source becomes
  // Introspected.
  r.merge_introspected(std::vector{snap("count", std::nullopt, {}, "opaque")});
  EXPECT_EQ(*r.lookup("count"),
            (AggregateFunction{"count", {}, std::nullopt, AggregateSource::Introspected, AC::Opaque}));

  std::size_t before = r.functions().size();
  // Name, schema and alias are normalised in the key ("sales.myagg", "ma"), while the entry keeps
  // the schema text as given ("Sales"). The source text " User_Declared " is read past its spaces
  // and case.
  r.merge_introspected(std::vector{snap("\"MyAgg\"", "Sales", {"\"MA\""}, std::nullopt, " User_Declared ")});
  // Three new keys: the bare name, the schema-qualified name and the alias.
  EXPECT_EQ(r.functions().size(), before + 3);
  const AggregateFunction expected{"myagg", {"ma"}, "Sales", AggregateSource::UserDeclared, AC::UnknownCustom};
  EXPECT_EQ(*r.lookup("myagg"), expected);
  EXPECT_EQ(*r.lookup("SALES.MyAgg"), expected);
  EXPECT_EQ(r.functions().at("sales.myagg"), expected);
  AggregateFunction alias_entry = expected;
  alias_entry.aliases.clear();
  // The entry under the alias key carries no aliases of its own.
  EXPECT_EQ(*r.lookup("ma"), alias_entry);
  EXPECT_EQ(*r.lookup("other.myagg"), expected);  // unknown schema: the bare name answers

  // An alias replaces what its key held, a built-in included; "builtin" is not a source of its own.
  r.merge_introspected(std::vector{snap("total_sum", std::nullopt, {"sum"}, "decomposable_inline", "builtin")});
  EXPECT_EQ(*r.lookup("sum"),
            (AggregateFunction{"total_sum", {}, std::nullopt, AggregateSource::Introspected, AC::DecomposableInline}));

  // A declaration without class of a name that only a catalog declared before replaces it.
  r.merge_introspected(std::vector{snap("myagg")});
  // The source was not given, so the entry is Introspected; with no classification given, it is
  // UnknownCustom.
  EXPECT_EQ(*r.lookup("myagg"),
            (AggregateFunction{"myagg", {}, std::nullopt, AggregateSource::Introspected, AC::UnknownCustom}));
}

// A host declaration normalises the name but adds no schema-qualified key, and it replaces a
// built-in entry of the same name.
TEST(AggregateRegistry, HostDeclaredAggregate) {
  auto r = AggregateRegistry::for_dialect(SqlDialect::Postgres);
  r.register_user_aggregate("\"Median\"", "Stats", AC::UnknownCustom);
  EXPECT_EQ(*r.lookup("median"),
            (AggregateFunction{"median", {}, "Stats", AggregateSource::UserDeclared, AC::UnknownCustom}));
  EXPECT_FALSE(r.functions().contains("stats.median"));
  r.register_user_aggregate("sum", std::nullopt, AC::Opaque);
  EXPECT_EQ(r.lookup("sum")->source, AggregateSource::UserDeclared);
  EXPECT_EQ(r.lookup("sum")->classification, AC::Opaque);
}

// Whether a lowered SELECT is an aggregation under the DuckDB registry. An aggregate counts in the
// projection (inside a CAST too), in ORDER BY, or in a window's ORDER BY; so does a GROUP BY of a
// column, or a HAVING. A windowed aggregate alone, an aggregate inside a subquery, or GROUP BY ALL
// over columns only does not.
TEST(AggregateRegistry, WhetherALoweredSelectAggregates) {
  struct Case {
    const char* sql;
    bool aggregates;
  };
  Case cases[] = {
      {"SELECT a, count(*) FROM t GROUP BY ALL", true},
      {"SELECT a, b FROM t GROUP BY ALL", false},
      {"SELECT a FROM t GROUP BY a", true},
      {"SELECT CAST(sum(x) AS INT) AS s FROM t", true},
      {"SELECT sum(x) OVER () FROM t", false},
      {"SELECT rank() OVER (ORDER BY max(x)) FROM t", true},
      {"SELECT a FROM t WHERE a IN (SELECT max(b) FROM u)", false},
      {"SELECT (SELECT max(b) FROM u) FROM t", false},
      {"SELECT * FROM t", false},
      {"SELECT a FROM t HAVING a > 0", true},  // one group, as the databases read it
      {"SELECT 1 FROM t ORDER BY sum(x)", true},
      {"SELECT a FROM t ORDER BY a, max(b) DESC", true},
      {"SELECT a FROM t ORDER BY sum(x) OVER ()", false},
      {"SELECT a FROM t ORDER BY (SELECT max(b) FROM u)", false},
  };
  auto registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  for (const auto& c : cases) {
    // A query that does not lower stops the case and prints the lowering error.
    auto ir = parse_query_to_ir(c.sql);
    ASSERT_TRUE(ir) << c.sql << ": " << ir.error().to_string();
    // Only the Select form of the IR is examined; any other form fails the case.
    const auto* select = std::get_if<QueryIr::Select>(&ir->value);
    ASSERT_NE(select, nullptr) << c.sql;
    EXPECT_EQ(is_aggregation_with(select->select, registry), c.aggregates) << c.sql;
  }
}

}  // namespace
}  // namespace lumaret
