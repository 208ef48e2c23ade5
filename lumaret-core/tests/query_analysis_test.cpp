/*
 * Tests how a parsed SQL statement is split into per-SELECT analyses: the tables each SELECT block
 * sees, the statement's table set and write sink, alias maps, join flags, source occurrence counts
 * and whether a block aggregates. The helpers parse SQL under a dialect and run StatementAnalysis
 * with that dialect's aggregate registry. They also flatten TableKeySets into sorted strings, so
 * the expectations do not depend on set iteration order. Some tests analyse whole statements;
 * others build TableScope or SelectAnalysis directly from a single parsed SELECT.
 */
#include "query_analysis.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parser.hpp"
#include "sql_fixtures.hpp"
#include "statement_tables.hpp"

namespace lumaret {
namespace {

using testing::parse_select_ok;
using testing::parse_statement_ok;

// Turns each key into its string form and sorts the result, so a set can be compared with a
// literal vector such as {"a", "b"}.
std::vector<std::string> sorted(const TableKeySet& keys) {
  std::vector<std::string> out;
  for (const TableKey& key : keys) out.push_back(key.as_str());
  std::sort(out.begin(), out.end());
  return out;
}

// The statistics cell is nullptr, so nothing is recorded here; RecordsStatisticsWhenAsked passes a
// real cell. The aggregate registry comes from the same dialect as the parser.
StatementAnalysis analyze(std::string_view sql, SqlDialect dialect = SqlDialect::DuckDb) {
  auto statement = parse_query_with_dialect(sql, dialect);
  EXPECT_TRUE(statement.has_value()) << sql;
  return StatementAnalysis::from_statement_with_registry(*statement, AggregateRegistry::for_dialect(dialect), nullptr);
}

using Strings = std::vector<std::string>;

// The tables of each SELECT, in id order.
std::vector<Strings> scope_tables(const StatementAnalysis& analysis) {
  std::vector<Strings> out;
  for (std::size_t i = 0; i < analysis.selects.size(); ++i) {
    // Checks that select ids are dense and match their position, so the returned list can be read
    // as "scope of id 0, id 1, ...".
    EXPECT_EQ(analysis.selects[i].select_id, i);
    out.push_back(sorted(analysis.selects[i].scope.tables));
  }
  return out;
}

// Example from the first case: the CTE's SELECT gets id 0 ({a}), the outer SELECT gets id 1 and
// sees b, c and d, and the derived table gets id 2 ({b}). The second case shows the WHERE subquery
// (w) numbered before the projection subquery (p). INSERT ... VALUES, MERGE and DELETE get no
// scope of their own, while UPDATE does.
TEST(StatementAnalysis, NumbersSelectBlocksInPreOrder) {
  struct Case {
    const char* sql;
    std::vector<Strings> scopes;
  };
  const Case cases[] = {
      {"WITH c AS (SELECT * FROM a) SELECT * FROM c, (SELECT * FROM b) AS d", {{"a"}, {"b", "c", "d"}, {"b"}}},
      {"SELECT (SELECT max(x) FROM p) FROM t WHERE t.x IN (SELECT x FROM w)", {{"t"}, {"w"}, {"p"}}},
      {"SELECT 1 UNION SELECT * FROM u", {{}, {"u"}}},
      {"SELECT count(*) FILTER (WHERE EXISTS (SELECT 1 FROM f)) FROM t", {{"t"}, {"f"}}},
      // Subqueries in every expression form and clause are collected, so their tables find their policies.
      {"SELECT CASE WHEN (SELECT 1 FROM s) = 1 THEN 1 END FROM t", {{"t"}, {"s"}}},
      {"SELECT * FROM t JOIN u ON u.x = (SELECT 1 FROM s) ORDER BY (SELECT 2 FROM v)", {{"t", "u"}, {"s"}, {"v"}}},
      {"SELECT * FROM t WHERE t.x BETWEEN (SELECT 1 FROM s) AND 2 GROUP BY (SELECT 3 FROM v)",
       {{"t"}, {"s"}, {"v"}}},
      {"INSERT INTO sink VALUES ((SELECT max(x) FROM s))", {{"s"}}},
      // ... and those of a write's own clauses.
      {"INSERT INTO o VALUES (1) ON CONFLICT (x) DO UPDATE SET y = (SELECT 1 FROM s) WHERE EXISTS (SELECT 1 FROM u) "
       "RETURNING (SELECT 2 FROM v)",
       {{"s"}, {"u"}, {"v"}}},
      {"UPDATE t SET x = 1 FROM u JOIN w ON u.x = (SELECT 1 FROM s) RETURNING (SELECT 2 FROM v)",
       {{"t", "u", "w"}, {"s"}, {"v"}}},
      {"DELETE FROM t USING (SELECT * FROM u) AS d WHERE t.x IN (SELECT x FROM s) RETURNING (SELECT 1 FROM v)",
       {{"u"}, {"s"}, {"v"}}},
      {"MERGE INTO t USING u ON t.x = u.x WHEN MATCHED AND u.x > (SELECT 1 FROM s) THEN UPDATE SET x = 1 "
       "RETURNING (SELECT 2 FROM v)",
       {{"s"}, {"v"}}},
      // The queries that PIVOT and UNPIVOT statements and SUMMARIZE read are queries of their own.
      {"PIVOT (SELECT * FROM a) AS p ON k USING sum((SELECT 1 FROM s))", {{"a"}, {"s"}}},
      {"SELECT * FROM (UNPIVOT (TABLE a) ON x) AS p, (SUMMARIZE SELECT * FROM b)", {{"p"}, {"b"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(scope_tables(analyze(c.sql)), c.scopes) << c.sql;
}

// table_keys includes CTE names such as c, and keys are lower-cased ("Out" becomes "out"). INSERT,
// UPDATE and MERGE report a sink. DELETE and DROP report none, and DROP reports no tables either.
TEST(StatementAnalysis, TablesAndSinkByStatementKind) {
  struct Case {
    const char* sql;
    Strings tables;
    std::optional<std::string> sink;
  };
  const Case cases[] = {
      {"SELECT * FROM a JOIN b ON a.x = b.x", {"a", "b"}, std::nullopt},
      {"INSERT INTO Out SELECT * FROM a", {"a", "out"}, "out"},
      {"WITH c AS (SELECT * FROM a) INSERT INTO o SELECT * FROM c", {"a", "c", "o"}, "o"},
      {"UPDATE t SET x = 1 FROM u WHERE t.id = u.id", {"t", "u"}, "t"},
      {"MERGE INTO t USING (SELECT * FROM s) AS src ON t.id = src.id WHEN MATCHED THEN DELETE", {"s", "t"}, "t"},
      {"DELETE FROM t USING u WHERE x IN (SELECT x FROM s)", {"t", "u"}, std::nullopt},
      {"DROP TABLE t", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    StatementAnalysis analysis = analyze(c.sql);
    EXPECT_EQ(sorted(analysis.table_keys), c.tables) << c.sql;
    // Maps the optional TableKey to an optional string so that it compares directly with the
    // case's expected sink.
    EXPECT_EQ(analysis.sink_key ? std::optional(analysis.sink_key->as_str()) : std::nullopt, c.sink) << c.sql;
  }
}

// The UPDATE's own scope holds the target t and the FROM table u, with u's alias v. The subquery
// in SET follows it as id 1.
TEST(StatementAnalysis, UpdateHasItsTargetScopeFirst) {
  StatementAnalysis analysis = analyze("UPDATE t SET x = (SELECT max(y) FROM s) FROM u AS v WHERE t.id = v.id");
  ASSERT_EQ(analysis.selects.size(), 2u);
  EXPECT_EQ(sorted(analysis.selects[0].scope.direct_tables), (Strings{"t", "u"}));
  EXPECT_EQ(analysis.selects[0].scope.alias_by_base.get_by_table_key("u"), "v");
  EXPECT_EQ(analysis.selects[1].select_id, 1u);
  EXPECT_EQ(sorted(analysis.selects[1].scope.tables), (Strings{"s"}));
}

// Double quotes (DuckDB), backticks and brackets (SQLite) all reduce to the lower-cased bare key
// "orders". The second loop uses the Generic dialect for statements where the table reaches
// table_keys without appearing in any SELECT scope.
TEST(StatementAnalysis, TableKeysIgnoreQuoteStyle) {
  // Double quotes, backticks and brackets name the same table as the bare word.
  const std::pair<const char*, SqlDialect> cases[] = {
      {"SELECT * FROM \"Orders\"", SqlDialect::DuckDb},
      {"SELECT * FROM `Orders`", SqlDialect::Sqlite},
      {"SELECT * FROM [Orders]", SqlDialect::Sqlite},
      {"SELECT * FROM orders", SqlDialect::Sqlite},
  };
  for (const auto& [sql, dialect] : cases) {
    StatementAnalysis analysis = analyze(sql, dialect);
    ASSERT_EQ(analysis.selects.size(), 1u) << sql;
    EXPECT_EQ(sorted(analysis.selects[0].scope.tables), (Strings{"orders"})) << sql;
  }
  // Tables that no SELECT scope sees are keyed the same way.
  for (const auto& [sql, dialect] : std::initializer_list<std::pair<const char*, SqlDialect>>{
           {"TABLE `Orders`", SqlDialect::Generic},
           {"SELECT * FROM `Orders` PIVOT (sum(x) FOR y IN (1))", SqlDialect::Generic},
           {"MERGE INTO t USING `Orders` AS o ON t.id = o.id WHEN MATCHED THEN DELETE", SqlDialect::Generic},
       })
    EXPECT_TRUE(analyze(sql, dialect).table_keys.contains(TableKey("orders"))) << sql;
  // The sink key of UPDATE and INSERT is unquoted and lower-cased in the same way.
  EXPECT_EQ(analyze("UPDATE `Orders` SET x = 1", SqlDialect::Sqlite).sink_key, TableKey("orders"));
  EXPECT_EQ(analyze("INSERT INTO [Orders] SELECT 1", SqlDialect::Sqlite).sink_key, TableKey("orders"));
}

// An alias on the target, or extra joined tables, never moves the sink away from the written table
// t.
TEST(StatementAnalysis, SinkOfAnUpdateIsItsTargetWhateverItJoins) {
  EXPECT_EQ(analyze("UPDATE t AS x SET a = 1 FROM u, v", SqlDialect::Postgres).sink_key, TableKey("t"));
  EXPECT_EQ(analyze("MERGE INTO t AS x USING u ON x.id = u.id WHEN MATCHED THEN DELETE").sink_key, TableKey("t"));
}

TEST(TableScope, RegistersTablesAndAliases) {
  // When a table is aliased twice, alias_by_base gives the last alias (y), while aliases_by_base
  // keeps all of them in order. An unaliased table such as b gets no entry.
  TableScope scope = TableScope::from_select(parse_select_ok("SELECT 1 FROM a AS x JOIN a AS y ON 1 = 1 JOIN b"));
  EXPECT_EQ(sorted(scope.tables), (Strings{"a", "b"}));
  EXPECT_EQ(sorted(scope.direct_tables), (Strings{"a", "b"}));
  EXPECT_EQ(scope.alias_by_base.get_by_table_key("a"), "y");
  EXPECT_EQ(scope.aliases_by_base["a"], (Strings{"x", "y"}));
  EXPECT_FALSE(scope.aliases_by_base.contains("b"));

  // For a derived table, tables includes both the inner table c and the alias d, but direct_tables
  // is empty. The inner alias keeps its quoted case, "Z".
  scope = TableScope::from_select(parse_select_ok("SELECT 1 FROM (SELECT * FROM c AS \"Z\") AS d"));
  EXPECT_EQ(sorted(scope.tables), (Strings{"c", "d"}));
  EXPECT_TRUE(scope.direct_tables.empty());
  EXPECT_EQ(scope.alias_by_base.get_by_table_key("c"), "Z");

  // When the derived table's body is a UNION, its inner tables are not pulled into the outer
  // scope; only the alias d appears.
  scope = TableScope::from_select(parse_select_ok("SELECT 1 FROM (SELECT * FROM c UNION SELECT * FROM e) AS d"));
  EXPECT_EQ(sorted(scope.tables), (Strings{"d"}));
}

// A parenthesised join counts as directly joined, so a, b and t are all direct tables. Each one
// gets its own occurrence entry, three in total.
TEST(TableScope, NestedJoinsAreJoinedTables) {
  SelectAnalysis analysis = SelectAnalysis::from_select_with_id(
      parse_select_ok("SELECT 1 FROM t JOIN (a AS x JOIN b ON x.id = b.id) ON t.id = x.id"), 0,
      AggregateRegistry::for_dialect(SqlDialect::DuckDb));
  EXPECT_EQ(sorted(analysis.scope.tables), (Strings{"a", "b", "t"}));
  EXPECT_EQ(sorted(analysis.scope.direct_tables), (Strings{"a", "b", "t"}));
  EXPECT_EQ(analysis.scope.alias_by_base.get_by_table_key("a"), "x");
  EXPECT_EQ(analysis.source_occurrence_counts.size(), 3u);
}

TEST(SelectAnalysis, FlagsAndOccurrences) {
  const AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  auto analyze_select = [&](const char* sql) { return SelectAnalysis::from_select_with_id(parse_select_ok(sql), 7, registry); };

  // The id given to the call (7) is carried through unchanged. t is counted twice even though one
  // reference is aliased t2. The quoted "T" is lower-cased but keeps its quotes, so it is counted
  // under the separate key "\"t\"".
  SelectAnalysis a = analyze_select("SELECT * FROM t JOIN t AS t2 ON 1 = 1 FULL JOIN \"T\" ON 1 = 1");
  EXPECT_EQ(a.select_id, 7u);
  EXPECT_EQ(a.source_occurrence_counts.at("t"), 2u);
  EXPECT_EQ(a.source_occurrence_counts.at("\"t\""), 1u);
  EXPECT_TRUE(a.has_full_outer_join);
  EXPECT_FALSE(a.has_anti_join);
  EXPECT_TRUE(analyze_select("SELECT * FROM t ANTI JOIN u USING (id)").has_anti_join);
  // A LEFT JOIN marks the right-hand table u as nullable.
  EXPECT_EQ(sorted(analyze_select("SELECT * FROM t LEFT JOIN u ON 1 = 1").nullable_tables), (Strings{"u"}));
}

// A block counts as aggregating if it calls a registered aggregate (including user ones such as
// my_agg), has GROUP BY, or has HAVING alone. Aggregate calls used with OVER are window calls and
// do not count.
TEST(SelectAnalysis, AggregationUsesTheRegistryAndIgnoresWindowCalls) {
  AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  registry.register_user_aggregate("my_agg", std::nullopt, AggregateClassification::UnknownCustom);
  const std::pair<const char*, bool> cases[] = {
      {"SELECT count(*) FROM t", true},
      {"SELECT x FROM t GROUP BY ALL", true},
      {"SELECT x FROM t GROUP BY x", true},
      {"SELECT 1 FROM t HAVING true", true},
      {"SELECT my_agg(x) FROM t", true},
      {"SELECT x FROM t", false},
      {"SELECT sum(x) OVER () FROM t", false},
      {"SELECT row_number() OVER (ORDER BY x) FROM t", false},
  };
  for (const auto& [sql, aggregates] : cases) {
    EXPECT_EQ(SelectAnalysis::from_select_with_id(parse_select_ok(sql), 0, registry).is_aggregation, aggregates)
        << sql;
    // The free function select_is_aggregation must agree with the field computed by SelectAnalysis
    // for every case.
    EXPECT_EQ(select_is_aggregation(parse_select_ok(sql), registry), aggregates) << sql;
  }
}

TEST(StatementAnalysis, RecordsStatisticsWhenAsked) {
  RewriteStatsCell stats;
  sqlkit::Statement statement = parse_statement_ok("SELECT * FROM t WHERE x IN (SELECT x FROM u)");
  StatementAnalysis::from_statement_with_registry(statement, AggregateRegistry::for_dialect(SqlDialect::DuckDb),
                                                  &stats);
  // Analysis with a cell supplied records a nonzero count of visited AST nodes.
  EXPECT_GT(stats.snapshot().ast_nodes_visited_analysis, 0u);
}

}  // namespace
}  // namespace lumaret
