/*
 * Lowers SQL text into QueryIr with parse_query_to_ir and checks what each kind of statement
 * keeps. A SELECT keeps its clauses as raw expression text, along with its join constraints and
 * its derived and unlowered relations. INSERT and UPDATE keep their targets, and other statements
 * survive only as an Other with a kind label. Failures are checked by error kind and message, and
 * a last test requires every file in the benchmark query folders to lower. The helpers work as a
 * pair: lowered yields the IR and select_of reads its Select alternative.
 */
#include "ir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../sqlkit/tests/corpus_required.hpp"

namespace lumaret {
namespace {

// std::get throws std::bad_variant_access when the IR holds another alternative, so a statement
// that did not lower to a Select fails the test here with an exception.
const LumaretSelect& select_of(const QueryIr& ir) { return std::get<QueryIr::Select>(ir.value).select; }

QueryIr lowered(std::string_view sql) {
  auto ir = parse_query_to_ir(sql);
  // The failure is recorded but not fatal. error() is read only when the result holds no value, so
  // the message can name both the SQL and the parser error.
  EXPECT_TRUE(ir.has_value()) << sql << ": " << (ir ? "" : ir.error().to_string());
  // Returning an Other lets the test carry on after a failed parse; a later select_of on it
  // throws.
  return ir ? std::move(*ir) : QueryIr{QueryIr::Other{}};
}

TEST(QueryIr, SelectClauses) {
  const char* sql =
      "WITH c AS (SELECT 1) SELECT DISTINCT a, b AS x, t.* FROM t AS o JOIN u ON o.k = u.k WHERE a > 1 "
      "GROUP BY a, b HAVING count(*) > 2 ORDER BY a DESC, b LIMIT 10 OFFSET 5";
  QueryIr ir = lowered(sql);
  const LumaretSelect& s = select_of(ir);
  ASSERT_EQ(s.projection.size(), 3u);
  EXPECT_EQ(s.projection[0], (ProjectionItem{{"a"}, std::nullopt}));
  EXPECT_EQ(s.projection[1], (ProjectionItem{{"b"}, "x"}));
  EXPECT_EQ(s.projection[2], (ProjectionItem{{"t.*"}, std::nullopt}));
  ASSERT_EQ(s.from.size(), 1u);
  EXPECT_EQ(s.from[0].name, "t");
  EXPECT_EQ(s.from[0].alias, "o");
  EXPECT_EQ(s.from[0].tables, (std::vector<TableRef>{{"t", "o"}, {"u", std::nullopt}}));
  EXPECT_EQ(s.from[0].joins, (std::vector<JoinRef>{{"u", "o.k = u.k"}}));
  EXPECT_EQ(s.selection, ExprRef{"a > 1"});
  EXPECT_EQ(s.group_by, (std::vector<ExprRef>{{"a"}, {"b"}}));
  EXPECT_EQ(s.having, ExprRef{"count(*) > 2"});
  // ORDER BY is kept as one item holding the whole clause text, keyword included, not as one item
  // per key the way GROUP BY is.
  EXPECT_EQ(s.order_by, (std::vector<ExprRef>{{"ORDER BY a DESC, b"}}));
  // Only the LIMIT count is stored here; the OFFSET 5 does not appear in limit.
  EXPECT_EQ(s.limit, ExprRef{"10"});
  EXPECT_TRUE(s.distinct);
  EXPECT_EQ(s.ctes, (std::vector<std::string>{"c"}));
  // sql() gives back the input text exactly, so the statement can be printed unchanged from its
  // IR.
  EXPECT_EQ(ir.sql(), sql);
  // visible_tables names each relation as the query refers to it: t through its alias o, and u,
  // which has no alias, by its name.
  EXPECT_EQ(s.visible_tables(), (std::vector<std::string>{"o", "u"}));
}

TEST(QueryIr, GroupByAllAndDistinctOn) {
  // DISTINCT ON sets the same distinct flag as plain DISTINCT, and GROUP BY ALL leaves group_by
  // empty rather than listing inferred keys.
  const LumaretSelect s = select_of(lowered("SELECT DISTINCT ON (a) a, count(*) FROM t GROUP BY ALL"));
  EXPECT_TRUE(s.group_by.empty());
  EXPECT_TRUE(s.distinct);
}

TEST(QueryIr, JoinConstraints) {
  const LumaretSelect s = select_of(
      lowered("SELECT * FROM a JOIN b USING (\"A\", b) NATURAL JOIN c CROSS JOIN d LEFT JOIN e ON true"));
  std::vector<std::optional<std::string>> constraints;
  for (const auto& j : s.from[0].joins) constraints.push_back(j.constraint);
  // There is one entry per join, in order. USING is rendered with its quoted column unquoted,
  // NATURAL becomes the keyword, CROSS JOIN carries no constraint, and ON keeps its expression
  // text.
  EXPECT_EQ(constraints, (std::vector<std::optional<std::string>>{"USING (A, b)", "NATURAL", std::nullopt, "true"}));
}

TEST(QueryIr, DerivedTablesAndUnloweredJoins) {
  const LumaretSelect s = select_of(lowered("SELECT * FROM (SELECT 1) AS s"));
  // A derived table is visible under its alias s, while its base table is the subquery text
  // itself.
  EXPECT_EQ(s.visible_tables(), (std::vector<std::string>{"s"}));
  EXPECT_EQ(s.direct_base_tables(), (std::vector<std::string>{"(SELECT 1)"}));

  const LumaretSelect u = select_of(lowered("SELECT * FROM a JOIN UNNEST(x) AS u ON true"));
  ASSERT_EQ(u.from.size(), 1u);
  // A joined UNNEST stays out of tables and is kept only as the join's relation text, so lowering
  // still succeeds.
  EXPECT_EQ(u.from[0].tables, (std::vector<TableRef>{{"a", std::nullopt}}));
  ASSERT_EQ(u.from[0].joins.size(), 1u);
  EXPECT_TRUE(u.from[0].joins[0].relation.starts_with("UNNEST(x)")) << u.from[0].joins[0].relation;
  EXPECT_EQ(u.from[0].joins[0].constraint, "true");
}

TEST(QueryIr, Failures) {
  // Unlike a joined UNNEST, an UNNEST that is the first table factor makes lowering fail as
  // Unsupported.
  auto unnest = parse_query_to_ir("SELECT * FROM UNNEST(x)");
  ASSERT_FALSE(unnest.has_value());
  EXPECT_EQ(unnest.error().kind(), ParseError::Kind::Unsupported);
  EXPECT_TRUE(unnest.error().message().starts_with("table factor UNNEST")) << unnest.error().message();

  auto defaults = parse_query_to_ir("INSERT INTO t DEFAULT VALUES");
  ASSERT_FALSE(defaults.has_value());
  EXPECT_EQ(defaults.error(), ParseError::unsupported("insert without source query"));

  // Two statements get the same error the plain parser gives for anything other than exactly one
  // statement.
  EXPECT_EQ(parse_query_to_ir("SELECT 1; SELECT 2").error(), ParseError::expected_single_statement());
}

TEST(QueryIr, OtherStatements) {
  struct Case {
    const char* sql;
    const char* kind_prefix;
  };
  // Kinds are matched by prefix only, so a kind with more detail after the prefix still passes.
  const Case cases[] = {
      {"SELECT 1 UNION SELECT 2", "query::SetOperation"},
      {"VALUES (1)", "query::Values"},
      {"INSERT INTO t VALUES (1)", "insert"},
      {"DELETE FROM t", "delete"},
      {"DROP TABLE t", "drop"},
      {"CREATE TABLE t (a INTEGER)", "create_table"},
      {"EXPLAIN SELECT 1", "explain"},
      {"COPY t TO 'f.csv'", "copy"},
      {"CREATE VIEW v AS SELECT 1", "other"},
  };
  for (const auto& c : cases) {
    QueryIr ir = lowered(c.sql);
    auto* other = std::get_if<QueryIr::Other>(&ir.value);
    ASSERT_NE(other, nullptr) << c.sql;
    EXPECT_TRUE(other->kind.starts_with(c.kind_prefix)) << c.sql << " -> " << other->kind;
    // An Other keeps the statement text unchanged and reports no base tables, whatever tables the
    // statement names.
    EXPECT_EQ(other->sql, c.sql);
    EXPECT_TRUE(ir.direct_base_tables().empty());
  }
}

TEST(QueryIr, InsertAndUpdate) {
  QueryIr insert = lowered("INSERT INTO s.\"T\" AS x (a, \"B\") SELECT a, b FROM u JOIN v ON true");
  auto& ins = std::get<QueryIr::Insert>(insert.value);
  // The target keeps its quoted spelling and is stored without the alias x, while the column list
  // is unquoted.
  EXPECT_EQ(ins.table, (TableRef{"s.\"T\"", std::nullopt}));
  EXPECT_EQ(ins.columns, (std::vector<std::string>{"a", "B"}));
  // Tables of the source query come first and the written table comes last.
  EXPECT_EQ(insert.direct_base_tables(), (std::vector<std::string>{"u", "v", "s.\"T\""}));

  QueryIr update = lowered("UPDATE t AS x SET a = 1, (b, c) = (2, 3) FROM u WHERE x.k = u.k");
  auto& upd = std::get<QueryIr::Update>(update.value);
  EXPECT_EQ(upd.table, (TableRef{"t", "x"}));
  // Each assignment keeps its target and value as text, and a tuple assignment stays a single
  // entry.
  EXPECT_EQ(upd.assignments, (std::vector<Assignment>{{"a", {"1"}}, {"(b, c)", {"(2, 3)"}}}));
  ASSERT_EQ(upd.from.size(), 1u);
  EXPECT_EQ(upd.selection, ExprRef{"x.k = u.k"});
  // For UPDATE the target comes before the FROM tables, the reverse of INSERT's order.
  EXPECT_EQ(update.direct_base_tables(), (std::vector<std::string>{"t", "u"}));
}

// Every TPC query parses and lowers; the plain SELECTs keep their FROM tables.
TEST(QueryIr, LowersTpcQueries) {
  const std::filesystem::path corpus = QUENMARK_CORPUS_DIR;
  // Without the corpus directory the macro skips or fails the test, so the loop runs only when the
  // directory exists.
  SKIP_OR_FAIL_WITHOUT_CORPUS(corpus);
  std::size_t lowered_count = 0;
  for (const char* folder : {"tpch/queries", "tpcds/queries"}) {
    for (const auto& entry : std::filesystem::directory_iterator(corpus / folder)) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      auto ir = parse_query_to_ir(text.str());
      // The streamed message is built only when the assertion fails, so error() is read only on a
      // failed lowering.
      ASSERT_TRUE(ir.has_value()) << entry.path() << ": " << ir.error().to_string();
      // Only a lowered SELECT is checked for base tables; every other statement kind still counts
      // toward the total.
      if (auto* select = std::get_if<QueryIr::Select>(&ir->value))
        EXPECT_FALSE(select->select.direct_base_tables().empty()) << entry.path();
      ++lowered_count;
    }
  }
  // One lowered statement is expected per file across both folders, 22 and 99 files.
  EXPECT_EQ(lowered_count, 22u + 99u);
}

}  // namespace
}  // namespace lumaret
