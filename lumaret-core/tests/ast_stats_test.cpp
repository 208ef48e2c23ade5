/*
 * Checks the node totals that count_expr, count_statement and count_select give for parsed SQL.
 * Each table-driven case parses its text with the shared fixtures and compares a single total,
 * streaming the text on failure so the case that moved is named. Totals are written as sums whose
 * terms follow the nested parts; a subquery, for instance, adds its query and its select on top of
 * its own items.
 */
#include "sql/ast_stats.hpp"

#include <gtest/gtest.h>

#include "sql_fixtures.hpp"

namespace lumaret::sql {
namespace {

using testing::parse_expr_ok;
using testing::parse_statement_ok;

// a LIKE b totals 1 while a + 1 totals 3, so the operands of LIKE, IS DISTINCT FROM and IS UNKNOWN
// add nothing, unlike those of arithmetic.
TEST(AstStats, CountExpr) {
  struct Case {
    const char* text;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"a + 1", 3},
      {"a LIKE b", 1},
      {"x IS NOT NULL", 2},
      {"x IS UNKNOWN", 1},
      {"NOT (a)", 3},
      {"CAST(a AS INTEGER)", 2},
      {"a BETWEEN 1 AND 2", 4},
      {"a IN (1, 2, 3)", 5},
      {"x IN (SELECT y FROM t)", 1 + 1 + 3},  // IN, the query (1 + SELECT: 1 + t + y)
      {"EXISTS (SELECT 1)", 1 + 1 + 2},
      {"CASE x WHEN 1 THEN 2 ELSE 3 END", 5},
      {"CASE WHEN a THEN b END", 3},
      {"count(*)", 2},
      {"sum(a + b) FILTER (WHERE c)", 1 + 3 + 1},
      {"f(x => 1, y)", 3},
      {"a IS DISTINCT FROM b", 1},
      {"ts AT TIME ZONE 'UTC'", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(count_expr(parse_expr_ok(c.text)), c.count) << c.text;
}

// A DELETE or a CREATE TABLE counts 1; an INSERT adds its source, so INSERT INTO t SELECT 1 totals
// 1 + 3.
TEST(AstStats, CountSelectAndStatements) {
  struct Case {
    const char* sql;
    std::uint64_t count;
  };
  const Case cases[] = {
      // 1 + t + join 2 + WHERE 3 + a + *
      {"SELECT a, * FROM t JOIN u ON t.k = u.k WHERE a > 1", 1 + 1 + 1 + 2 + 3 + 1 + 1},
      {"SELECT 1 FROM (SELECT 2) AS d", 1 + 1 + (1 + 3) + 1},  // query, select, derived + its query, item
      {"WITH c AS (SELECT 1) SELECT 2", 1 + (1 + 3) + 2},  // query, the CTE with its query, the body
      {"SELECT 1 UNION SELECT 2", 1 + 1 + 2 + 2},
      {"(SELECT 1) UNION (SELECT 2)", 1 + 1 + 3 + 3},
      {"VALUES (1)", 2},
      {"DELETE FROM t", 1},
      {"INSERT INTO t SELECT 1", 1 + 3},
      {"INSERT INTO t VALUES (1)", 1 + 2},
      {"UPDATE t SET a = 1 FROM u JOIN v ON true WHERE t.k = u.k", 1 + 1 + 1 + 2 + 3},
      {"MERGE INTO t USING (SELECT 1) AS s ON true WHEN MATCHED THEN DELETE", 1 + 3},
      {"MERGE INTO t USING s ON true WHEN MATCHED THEN DELETE", 1},
      {"CREATE TABLE t (a INTEGER)", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(count_statement(parse_statement_ok(c.sql)), c.count) << c.sql;

  // Gives 9, one less than the statement total of 10 for the same text, which also counts the
  // enclosing query.
  EXPECT_EQ(count_select(testing::parse_select_ok("SELECT a, * FROM t JOIN u ON t.k = u.k WHERE a > 1")), 9u);
}

}  // namespace
}  // namespace lumaret::sql
