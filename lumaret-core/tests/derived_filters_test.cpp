// Which conditions of a SELECT's WHERE are copied into the derived tables and CTEs it reads, and where a
// copy would change the rows the SELECT sees (and none is made).
#include <string>

#include <gtest/gtest.h>

#include "rewriter/derived_filters.hpp"
#include "sql/builders.hpp"
#include "sql/render.hpp"
#include "sql_fixtures.hpp"

namespace lumaret {
namespace {

std::string copied(const char* sql) {
  sqlkit::Query query = testing::parse_query_ok(sql);
  rewriter::RewriteContext context;
  rewriter::copy_filters_into_ctes(query, context);
  if (auto* select = query.body->get_if<sqlkit::Select>()) rewriter::copy_filters_into_derived_tables(*select, context);
  auto printed = sql::render_statement(sql::statement_from_query(std::move(query)));
  return printed ? *printed : "error";
}

std::string as_written(const char* sql) {
  auto printed = sql::render_statement(testing::parse_statement_ok(sql));
  return printed ? *printed : "error";
}

struct Case {
  const char* sql;
  // The statement with its copies; none where nothing may be copied.
  const char* expected;
};

TEST(DerivedFilters, ConditionsOverPlainColumnsGoIntoTheQueryTheyRead) {
  const Case cases[] = {
      {"SELECT d.id FROM (SELECT id, region FROM t) AS d WHERE d.region <> 'n'",
       "SELECT d.id FROM (SELECT id, region FROM t WHERE region <> 'n') AS d WHERE d.region <> 'n'"},
      // Only the conjuncts over the relation's columns, after its own; a bare name where it is the only one.
      {"SELECT id FROM (SELECT o.id AS id, region FROM t AS o WHERE o.x > 1) AS d WHERE region = 'e' AND id < 9 "
       "AND d.id IN (1, 2) AND id > random()",
       "SELECT id FROM (SELECT o.id AS id, region FROM t AS o WHERE o.x > 1 AND region = 'e' AND o.id < 9 AND o.id IN "
       "(1, 2)) AS d WHERE region = 'e' AND id < 9 AND d.id IN (1, 2) AND id > random()"},
      // The alias's column list names the columns.
      {"SELECT d.r FROM (SELECT region, id FROM t) AS d(r) WHERE d.r = 'e' AND d.id > 2",
       "SELECT d.r FROM (SELECT region, id FROM t WHERE region = 'e' AND id > 2) AS d(r) WHERE d.r = 'e' AND d.id > 2"},
      // Inner joins and the preserved side of a LEFT join.
      {"SELECT 1 FROM c JOIN (SELECT k, v FROM t) AS d ON d.k = c.k LEFT JOIN (SELECT k, v FROM u) AS e ON e.k = d.k "
       "WHERE d.v IS NULL AND e.v IS NULL",
       "SELECT 1 FROM c JOIN (SELECT k, v FROM t WHERE v IS NULL) AS d ON d.k = c.k LEFT JOIN (SELECT k, v FROM u) AS "
       "e ON e.k = d.k WHERE d.v IS NULL AND e.v IS NULL"},
      // A comparison rejects the NULL-filled row as it rejects the real one.
      {"SELECT 1 FROM (SELECT c.k, u.v FROM c LEFT JOIN u ON u.k = c.k) AS d WHERE d.v > 2",
       "SELECT 1 FROM (SELECT c.k, u.v FROM c LEFT JOIN u ON u.k = c.k WHERE u.v > 2) AS d WHERE d.v > 2"},
      // An inner join's ON rejects rows as the WHERE does; a LEFT join's keeps its left rows.
      {"SELECT 1 FROM (SELECT k, v FROM t) AS d JOIN c ON c.k = d.k AND d.v = 1 LEFT JOIN u ON u.k = d.k AND d.v = 2",
       "SELECT 1 FROM (SELECT k, v FROM t WHERE v = 1) AS d JOIN c ON c.k = d.k AND d.v = 1 LEFT JOIN u ON u.k = d.k "
       "AND d.v = 2"},
      // A SELECT that groups takes conditions over its keys.
      {"SELECT 1 FROM (SELECT region, sum(x) AS s FROM t GROUP BY region) AS d WHERE d.region <> 'n' AND d.s > 3",
       "SELECT 1 FROM (SELECT region, sum(x) AS s FROM t WHERE region <> 'n' GROUP BY region) AS d WHERE d.region <> "
       "'n' AND d.s > 3"},
      // A CTE read once, and read twice: the OR of the conditions of its reads.
      {"WITH s AS (SELECT k, v FROM t) SELECT 1 FROM s WHERE s.v = 1",
       "WITH s AS (SELECT k, v FROM t WHERE v = 1) SELECT 1 FROM s WHERE s.v = 1"},
      {"WITH s AS (SELECT k, v FROM t) SELECT 1 FROM s AS a JOIN s AS b ON a.k = b.k WHERE a.v = 1 AND b.v = 2",
       "WITH s AS (SELECT k, v FROM t WHERE (v = 1) OR (v = 2)) SELECT 1 FROM s AS a JOIN s AS b ON a.k = b.k WHERE "
       "a.v = 1 AND b.v = 2"},
      {"WITH s AS (SELECT k, y, sum(v) AS v FROM t GROUP BY k, y) SELECT 1 FROM s AS a JOIN s AS b ON a.k = b.k AND "
       "a.y = 1 AND b.y = 2",
       "WITH s AS (SELECT k, y, sum(v) AS v FROM t WHERE (y = 1) OR (y = 2) GROUP BY k, y) SELECT 1 FROM s AS a JOIN s "
       "AS b ON a.k = b.k AND a.y = 1 AND b.y = 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(copied(c.sql), c.expected) << c.sql;
}

TEST(DerivedFilters, NothingIsCopiedWhereTheCopyCouldChangeTheRows) {
  const char* cases[] = {
      // The relation is filled with NULLs, or its rows picked or paired by others.
      "SELECT 1 FROM c LEFT JOIN (SELECT k, v FROM t) AS d ON d.k = c.k WHERE d.v IS NULL",
      "SELECT 1 FROM (SELECT k, v FROM t) AS d LEFT JOIN c ON d.k = c.k AND d.v = 1",
      "SELECT 1 FROM (SELECT k, v FROM t) AS d RIGHT JOIN c ON d.k = c.k WHERE d.v = 1",
      "SELECT 1 FROM (SELECT k, v FROM t) AS d FULL JOIN c ON d.k = c.k WHERE d.v = 1",
      "SELECT 1 FROM c ASOF JOIN (SELECT k, v FROM t) AS d ON d.k <= c.k WHERE d.v = 1",
      "SELECT 1 FROM (SELECT k, v FROM t) AS d POSITIONAL JOIN c WHERE d.v = 1",
      "SELECT 1 FROM c, LATERAL (SELECT k, v FROM t WHERE t.k = c.k) AS d WHERE d.v = 1",
      "SELECT 1 FROM c JOIN ((SELECT k, v FROM t) AS d JOIN e ON e.k = d.k) ON d.k = c.k WHERE d.v = 1",
      // The query computes a row from others.
      "SELECT 1 FROM (SELECT k, v FROM t LIMIT 3) AS d WHERE d.v = 1",
      "SELECT 1 FROM (SELECT k, v FROM t ORDER BY k OFFSET 3) AS d WHERE d.v = 1",
      "SELECT 1 FROM (SELECT k, v, row_number() OVER () AS n FROM t) AS d WHERE d.v = 1",
      "SELECT 1 FROM (SELECT k, v FROM t QUALIFY k > 1) AS d WHERE d.v = 1",
      "SELECT 1 FROM (SELECT DISTINCT ON (k) k, v FROM t) AS d WHERE d.v = 1",
      "SELECT 1 FROM (SELECT k, v FROM t UNION ALL SELECT k, v FROM u) AS d WHERE d.v = 1",
      "SELECT 1 FROM (SELECT k, max(v) AS v FROM t GROUP BY k) AS d WHERE d.v = 1",
      "SELECT 1 FROM (SELECT k, v FROM t GROUP BY k, v HAVING count(*) > 1) AS d WHERE d.v = 1",
      "SELECT 1 FROM (SELECT k, v FROM t GROUP BY ROLLUP (k, v)) AS d WHERE d.v IS NULL",
      "SELECT 1 FROM (SELECT v, count(*) AS n FROM t) AS d WHERE d.v = 1",
      // The column is no plain column of the query, or not known by name.
      "SELECT 1 FROM (SELECT k, v + 1 AS v FROM t) AS d WHERE d.v = 1",
      "SELECT 1 FROM (SELECT * FROM t) AS d WHERE d.v = 1",
      "SELECT 1 FROM (SELECT k AS v, v FROM t) AS d WHERE d.v = 1",
      "SELECT 1 FROM (SELECT unnest(l), v FROM t) AS d WHERE d.v = 1",
      "SELECT 1 FROM (SELECT COLUMNS('k') AS k, v FROM t) AS d WHERE d.v = 1",
      "SELECT 1 FROM (SELECT k, v FROM t FOR UPDATE) AS d WHERE d.v = 1",
      "SELECT 1 FROM (SELECT x AS k, k AS v FROM t) AS d WHERE d.v = 1",
      // The column is of a relation an outer join fills with NULLs there: the copy would skip no row.
      "SELECT 1 FROM (SELECT c.k, u.v FROM c LEFT JOIN u ON u.k = c.k) AS d WHERE d.v IS NULL",
      // The condition reads more than the relation's columns, or may answer or fail otherwise where copied.
      "SELECT 1 FROM (SELECT k, v FROM t) AS d, c WHERE d.v = c.v",
      "SELECT 1 FROM (SELECT k, v FROM t) AS d, c WHERE v = 1",
      "SELECT d.k AS v FROM (SELECT k, v FROM t) AS d WHERE v = 1",
      "SELECT 1 FROM (SELECT k, v FROM t) AS d WHERE d.v > random()",
      "SELECT 1 FROM (SELECT k, v FROM t) AS d WHERE abs(d.v) = 1",
      "SELECT 1 FROM (SELECT k, v FROM t) AS d WHERE 1 / d.v = 1",
      "SELECT 1 FROM (SELECT k, v FROM t) AS d WHERE d.v = $1",
      "SELECT 1 FROM (SELECT k, v FROM t) AS d WHERE d.v IN (SELECT v FROM u)",
      "SELECT 1 FROM (SELECT k, v FROM t) AS d WHERE d.v = 1 OR EXISTS (SELECT 1 FROM u)",
      "SELECT 1 FROM (SELECT k, v FROM t) AS d WHERE d.v.f = 1",
      // A CTE read elsewhere too, or by a read without a condition.
      "WITH s AS (SELECT k, v FROM t) SELECT 1 FROM s WHERE s.v = 1 AND (SELECT count(*) FROM s) > 2",
      "WITH s AS (SELECT k, v FROM t), r AS (SELECT k FROM s) SELECT 1 FROM s, r WHERE s.v = 1",
      "WITH s AS (SELECT k, v FROM t) SELECT 1 FROM s AS a JOIN s AS b ON a.k = b.k WHERE a.v = 1",
      "WITH s AS (SELECT k, v FROM t) SELECT 1 FROM s WHERE s.v = 1 UNION ALL SELECT 1 FROM s",
      "WITH RECURSIVE s AS (SELECT k, v FROM t) SELECT 1 FROM s WHERE s.v = 1",
  };
  for (const char* sql : cases) EXPECT_EQ(copied(sql), as_written(sql)) << sql;
}

}  // namespace
}  // namespace lumaret
