// KILL and UDF policies: the SELECT block wrapped so that its failing rows reach the kill function or the
// user function, and the ORDER BY of the query mapped to the wrapper's columns.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_fixtures.hpp"
#include "rewrite_fixtures.hpp"
#include "rewriter/rewriter.hpp"

namespace lumaret {
namespace {

using testing::policy;
using testing::PolicyCase;
using testing::rewrite_with;

const PolicyIr KILL = policy({"t"}, "t.x > 5", Resolution::kill());
const PolicyIr UDF = policy({"u"}, "u.y < 50", Resolution::udf("fix_row"));
const char* const CATALOG = R"({"tables": {"t": {"columns": ["id", "a", "x"]}, "u": {"columns": ["id", "y"]}}})";

// The kill check of the pass column.
#define CHECKED "WHERE CASE WHEN (t.x > 5) IS NOT TRUE THEN lumaret_kill() ELSE true END"
#define KILL_CHECK                                                                                          \
  "WHERE t1.__lumaret_policy_pass OR CASE WHEN t1.__lumaret_policy_pass THEN true ELSE lumaret_kill() END) " \
  "AS __lumaret_kill"
// The same check of a wrap built again (to carry what the ORDER BY reads): the first wrap's names are taken.
// The wrap's pass column: every row of the block passes, over all of them, and a failing one kills in the
// window; a UDF wrap's, the row's own condition.
#define EVERY(pass) \
  "NOT (max(CASE WHEN (" pass ") IS NOT TRUE THEN CASE WHEN lumaret_kill() THEN 1 ELSE 1 END ELSE 0 END) OVER () = 1)"

TEST(RowResolution, KillChecksInPlace) {
  const PolicyCase cases[] = {
      {{KILL}, "SELECT a, b + 1 FROM t", "SELECT a, b + 1 FROM t " CHECKED},
      // Every KILL policy of the block in one check (one call of the kill function); REMOVE filters before it,
      // copied into its guard, so that it never meets a row they reject whatever order the database gives them.
      {{KILL, policy({"t"}, "t.y < 3", Resolution::kill()), policy({"t"}, "t.z = 1")}, "SELECT a FROM t",
       "SELECT a FROM t WHERE t.z = 1 AND CASE WHEN (t.z = 1) IS NOT TRUE THEN false WHEN (t.x > 5 AND t.y < 3) IS NOT "
       "TRUE THEN lumaret_kill() ELSE true END"},
      // The kill function's name in any case is a KILL policy.
      {{policy({"t"}, "t.x > 5", Resolution::udf("LUMARET_KILL"))}, "SELECT a FROM t", "SELECT a FROM t " CHECKED},
      {{KILL}, "SELECT a, true AS __lumaret_policy_pass FROM t",
       "SELECT a, true AS __lumaret_policy_pass FROM t " CHECKED},
      {{KILL}, "SELECT \"My Col\" FROM t", "SELECT \"My Col\" FROM t " CHECKED},
      // Grouped: a row-level condition is checked on each row before grouping, an aggregate one on every group
      // HAVING keeps (a group is judged whole: one HAVING drops changes no answer).
      {{KILL}, "SELECT t.a AS x, count(*) FROM t GROUP BY t.a", "SELECT t.a AS x, count(*) FROM t " CHECKED " GROUP BY t.a"},
      {{policy({"t"}, "max(t.x) > 5", Resolution::kill())}, "SELECT t.a, count(*) FROM t GROUP BY t.a HAVING count(*) > 1",
       "SELECT t.a, count(*) FROM t GROUP BY t.a HAVING CASE WHEN (count(*) > 1) IS NOT TRUE THEN false WHEN (max(t.x) "
       "> 5) IS NOT TRUE THEN lumaret_kill() ELSE true END"},
      // The inner join's ON guards the check, which then reads both tables and stays above the join.
      {{KILL}, "SELECT t.a, u.a FROM t JOIN u ON t.id = u.id",
       "SELECT t.a, u.a FROM t JOIN u ON t.id = u.id WHERE CASE WHEN (t.id = u.id) IS NOT TRUE THEN false WHEN (t.x > "
       "5) IS NOT TRUE THEN lumaret_kill() ELSE true END"},
      // Nothing is wrapped: a wildcard, or an item DuckDB may turn into several columns, stays as written.
      {{KILL}, "SELECT *, a FROM t", "SELECT *, a FROM t " CHECKED},
      {{KILL}, "SELECT unnest(a) FROM t", "SELECT unnest(a) FROM t " CHECKED},
      // A condition that decides on more than the row (a test of the NULL-filled side the policy's table is on,
      // a subquery) comes after the check; one with a call stays in WHERE and is evaluated once more before it.
      {{KILL}, "SELECT u.y FROM u LEFT JOIN t ON t.id = u.id WHERE t.id IS NULL AND lower(u.s) = 'q' AND u.y > 1",
       "SELECT u.y FROM u LEFT JOIN t ON t.id = u.id WHERE u.y > 1 AND lower(u.s) = 'q' AND CASE WHEN (lower(u.s) = "
       "'q') IS NOT TRUE THEN false WHEN (u.y > 1) IS NOT TRUE THEN false WHEN (CASE WHEN (t.id = u.id) THEN t.x > 5 "
       "ELSE true END) IS NOT TRUE THEN lumaret_kill() ELSE t.id IS NULL END"},
      // On the preserved side, the policy's rows are never filled: the test decides on their own values.
      {{KILL}, "SELECT t.a FROM t LEFT JOIN u ON u.id = t.id WHERE u.id IS NULL AND t.b > 1",
       "SELECT t.a FROM t LEFT JOIN u ON u.id = t.id WHERE u.id IS NULL AND t.b > 1 AND CASE WHEN (u.id IS NULL AND "
       "t.b > 1) IS NOT TRUE THEN false WHEN (t.x > 5) IS NOT TRUE THEN lumaret_kill() ELSE true END"},
      // A comparison that rejects the NULL-filled row too decides on the row's own values.
      {{KILL}, "SELECT t.a FROM t LEFT JOIN u ON u.id = t.id WHERE u.y > t.b",
       "SELECT t.a FROM t LEFT JOIN u ON u.id = t.id WHERE u.y > t.b AND CASE WHEN (u.y > t.b) IS NOT TRUE THEN false "
       "WHEN (t.x > 5) IS NOT TRUE THEN lumaret_kill() ELSE true END"},
      // A limited query: the wrap checks the rows the limit picks, each row whether all of them pass.
      {{KILL}, "SELECT a FROM t LIMIT 1",
       "WITH __lumaret_limited AS (SELECT a, t.x AS __lumaret_filter_x FROM t LIMIT 1) SELECT * FROM (WITH t1 AS "
       "(SELECT a, " EVERY("__lumaret_filter_x > 5") " AS "
       "__lumaret_policy_pass FROM __lumaret_limited) SELECT t1.a FROM t1 " KILL_CHECK},
  };
  for (const PolicyCase& c : cases) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
  // With the catalog, the wildcard becomes the table's columns.
  EXPECT_EQ(rewrite_with({KILL}, "SELECT * FROM t", CATALOG), "SELECT t.id, t.a, t.x FROM t " CHECKED);
}

TEST(RowResolution, TupleWrap) {
  const PolicyCase cases[] = {
      // One column: the function returns its new value.
      {{UDF}, "SELECT u.id FROM u",
       "SELECT * FROM (WITH t1 AS (SELECT u.id, u.y < 50 AS __lumaret_policy_pass FROM u), t3 AS (SELECT "
       "fix_row(t1.id) AS id FROM t1 WHERE t1.__lumaret_policy_pass IS NOT TRUE) SELECT t1.id FROM "
       "t1 WHERE t1.__lumaret_policy_pass UNION ALL SELECT t3.id FROM t3 WHERE t3.id IS NOT NULL) AS "
       "__lumaret_tuple_resolution"},
      // Several columns: a composite result unpacked by output name; the REMOVE filter (a later policy) is
      // applied inside, and the pass condition read over the rows it keeps.
      {{UDF, policy({"u"}, "u.k = 1")}, "SELECT u.id, u.y FROM u",
       "SELECT * FROM (WITH t1 AS (SELECT u.id, u.y, u.y < 50 AS "
       "__lumaret_policy_pass FROM u WHERE u.k = 1), t3 AS "
       "(SELECT fix_row(t1.id, t1.y) AS __lumaret_resolved_row FROM t1 WHERE t1.__lumaret_policy_pass IS NOT TRUE) "
       "SELECT "
       "t1.id, t1.y FROM t1 WHERE t1.__lumaret_policy_pass UNION ALL SELECT __lumaret_resolved_row.id, "
       "__lumaret_resolved_row.y FROM t3 WHERE __lumaret_resolved_row IS NOT NULL) AS __lumaret_tuple_resolution"},
  };
  for (const PolicyCase& c : cases) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
  // Two columns of one name: the composite result's fields are named as the wrap names the columns.
  EXPECT_EQ(rewrite_with({UDF}, "SELECT u.*, u.id FROM u", CATALOG),
            "SELECT __lumaret_tuple_resolution.id, __lumaret_tuple_resolution.y, __lumaret_tuple_resolution.id_2 AS "
            "id FROM (WITH t1 AS (SELECT u.id, u.y, u.id AS id_2, u.y < 50 AS __lumaret_policy_pass FROM u), "
            "t3 AS "
            "(SELECT fix_row(t1.id, t1.y, t1.id_2) AS __lumaret_resolved_row FROM t1 WHERE t1.__lumaret_policy_pass IS "
            "NOT TRUE) SELECT t1.id, t1.y, t1.id_2 FROM t1 WHERE t1.__lumaret_policy_pass "
            "UNION ALL SELECT __lumaret_resolved_row.id, __lumaret_resolved_row.y, __lumaret_resolved_row.id_2 FROM t3 "
            "WHERE __lumaret_resolved_row IS NOT NULL) AS __lumaret_tuple_resolution");
  // Grouped, a condition on single rows: the table's rows are resolved where the SELECT reads them, before
  // they are grouped; the function receives the table's columns, and only rows that the table's REMOVE
  // policies keep. Both arms of the wrap read the table rather than stored rows.
  EXPECT_EQ(rewrite_with({UDF, policy({"u"}, "u.id > 0")}, "SELECT v.y, count(*) FROM u AS v GROUP BY v.y", CATALOG),
            "SELECT v.y, count(*) FROM (SELECT * FROM (WITH t1 AS NOT MATERIALIZED (SELECT v.id, v.y, v.y < 50 AS __lumaret_policy_pass "
            "FROM u AS v WHERE v.id > 0), t3 AS (SELECT fix_row(t1.id, t1.y) AS __lumaret_resolved_row FROM t1 "
            "WHERE t1.__lumaret_policy_pass IS NOT TRUE) SELECT t1.id, t1.y FROM t1 WHERE t1.__lumaret_policy_pass UNION ALL SELECT "
            "__lumaret_resolved_row.id, __lumaret_resolved_row.y FROM t3 WHERE __lumaret_resolved_row IS NOT NULL) AS "
            "__lumaret_tuple_resolution) AS v WHERE v.id > 0 GROUP BY v.y");
}

// The block's own conditions on the table's rows are made where its rows are resolved: the function is not
// handed a row they drop. Conditions on other tables, or with a subquery, stay in the block alone.
TEST(RowResolution, SourceRowsReadTheBlocksOwnConditions) {
  EXPECT_EQ(rewrite_with({UDF}, "SELECT v.y, count(*) FROM u AS v JOIN t ON t.id = v.id WHERE v.y > 3 AND t.x > 1 "
                                "AND v.id IN (SELECT id FROM t) GROUP BY v.y", CATALOG),
            "SELECT v.y, count(*) FROM (SELECT * FROM (WITH t1 AS NOT MATERIALIZED (SELECT v.id, v.y, v.y < 50 AS __lumaret_policy_pass FROM u AS v WHERE v.y > 3), t3 AS (SELECT fix_row(t1.id, t1.y) AS "
            "__lumaret_resolved_row FROM t1 WHERE t1.__lumaret_policy_pass IS NOT TRUE) SELECT t1.id, t1.y FROM t1 "
            "WHERE t1.__lumaret_policy_pass UNION ALL SELECT __lumaret_resolved_row.id, __lumaret_resolved_row.y FROM "
            "t3 WHERE __lumaret_resolved_row IS NOT NULL) AS __lumaret_tuple_resolution) AS v JOIN t ON t.id = v.id "
            "WHERE v.y > 3 AND t.x > 1 AND v.id IN (SELECT id FROM t) GROUP BY v.y");
}

TEST(RowResolution, BlocksTheWrapCannotNameAreRefused) {
  const std::string refused = "error unsupported_statement: unsupported query form: ";
  const std::string wildcard = " does not support wildcard projection items that the catalog cannot expand: the "
                               "wrapping SELECT names each column it returns, and no synced catalog lists the "
                               "columns of the wildcard's tables";
  const std::string two_wraps = refused +
                                "two KILL or UDF resolutions that each wrap one SELECT (two UDF policies, or a UDF and "
                                "a KILL policy) are not supported yet";
  const PolicyCase cases[] = {
      // The function receives the columns one by one: a wildcard must be expanded.
      {{UDF}, "SELECT * FROM u", refused + "UDF resolution 'fix_row'" + wildcard},
      // A second wrap would wrap a wrapper.
      {{UDF, policy({"u"}, "u.y > 1", Resolution::udf("g"))}, "SELECT u.id FROM u",
       two_wraps + ": policy 'u.y < 50' on u (ON FAIL UDF fix_row) and policy 'u.y > 1' on u (ON FAIL UDF g)"},
      {{UDF, policy({"u"}, "u.y > 1", Resolution::kill())}, "SELECT u.id FROM u",
       two_wraps + ": policy 'u.y > 1' on u (ON FAIL KILL) and policy 'u.y < 50' on u (ON FAIL UDF fix_row)"},
      // Grouped rows resolved before grouping: the function receives the table's columns.
      {{UDF}, "SELECT u.y, count(*) FROM u GROUP BY u.y",
       refused + "UDF resolution of a grouped or windowed SELECT hands the function the rows of u, whose columns the catalog "
                 "does not list: policy 'u.y < 50' on u (ON FAIL UDF fix_row)"},
      {{policy({"t", "u"}, "t.x < u.y", Resolution::udf("f"))}, "SELECT u.y, count(*) FROM t JOIN u ON t.id = u.id "
                                                                "GROUP BY u.y",
       refused + "UDF resolution of a grouped or windowed SELECT with a row-level condition over several tables is not "
                 "supported yet: policy 't.x < u.y' on t, u (ON FAIL UDF f)"},
  };
  for (const PolicyCase& c : cases) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
  // Grouped: a second resolution of the table's rows would judge the first one's results.
  EXPECT_EQ(rewrite_with({UDF, policy({"u"}, "u.y > 1", Resolution::udf("g"))}, "SELECT u.y, count(*) FROM u GROUP BY u.y",
                         CATALOG),
            refused + "UDF resolution of a grouped or windowed SELECT with two UDF policies on the same table is not supported "
                      "yet: policy 'u.y < 50' on u (ON FAIL UDF fix_row)");
  // A KILL wraps nothing: a wildcard the catalog cannot expand stays.
  EXPECT_EQ(rewrite_with({KILL}, "SELECT * FROM t, v",
                         R"({"dialect": "postgres", "tables": {"t": {"columns": ["id", "a", "x"]}}})"),
            "SELECT * FROM t, v " CHECKED);
}

TEST(RowResolution, OrderByReadsTheWrapperColumns) {
  struct Case {
    const char* sql;
    const char* order_by;
  };
  // A KILL wraps nothing: the ORDER BY reads the SELECT as written.
  const Case cases[] = {
      {"SELECT a, b + 1 FROM t ORDER BY t.a", "ORDER BY t.a"},
      {"SELECT t.a AS x, t.x AS y FROM t ORDER BY x, 2, t.x DESC", "ORDER BY x, 2, t.x DESC"},
      {"SELECT a + 1 AS q, count(*) FROM t GROUP BY a ORDER BY count(*) DESC, a + 1", "ORDER BY count(*) DESC, a + 1"},
  };
  PolicyIr group_kill = policy({"t"}, "max(t.x) > 5", Resolution::kill());
  for (const Case& c : cases) EXPECT_TRUE(rewrite_with({KILL, group_kill}, c.sql).ends_with(c.order_by)) << c.sql;
  // What the SELECT does not return travels through the wrap as a hidden column, which the wrapper does not
  // return: after the pass column where the wildcard stays, last otherwise.
  const PolicyCase hidden[] = {
      {{KILL}, "SELECT 10 - a AS y FROM t ORDER BY a", "SELECT 10 - a AS y FROM t " CHECKED " ORDER BY a"},
      {{KILL}, "SELECT * FROM t ORDER BY x", "SELECT * FROM t " CHECKED " ORDER BY x"},
      {{UDF}, "SELECT u.id FROM u ORDER BY u.y",
       "SELECT __lumaret_tuple_resolution.id FROM (WITH t1_2 AS (SELECT u.id, u.y AS __lumaret_order_1, u.y < 50 AS "
       "__lumaret_policy_pass_2 FROM u), t3_2 AS (SELECT fix_row(t1_2.id) AS id, t1_2.__lumaret_order_1 FROM t1_2 "
       "WHERE t1_2.__lumaret_policy_pass_2 IS NOT TRUE) SELECT t1_2.id, t1_2.__lumaret_order_1 FROM t1_2 WHERE "
       "t1_2.__lumaret_policy_pass_2 UNION ALL SELECT t3_2.id, t3_2.__lumaret_order_1 FROM t3_2 WHERE t3_2.id IS NOT "
       "NULL) AS __lumaret_tuple_resolution ORDER BY "
       "__lumaret_tuple_resolution.__lumaret_order_1"},
      {{KILL}, "SELECT DISTINCT a FROM t ORDER BY x", "SELECT DISTINCT a FROM t " CHECKED " ORDER BY x"},
  };
  for (const PolicyCase& c : hidden) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
  // A CTE's wrap leaves the ORDER BY of the query reading it alone.
  std::string cte = rewrite_with({KILL}, "WITH c AS (SELECT a FROM t) SELECT c.a FROM c ORDER BY c.a");
  EXPECT_TRUE(cte.ends_with("SELECT c.a FROM c ORDER BY c.a")) << cte;
}

}  // namespace
}  // namespace lumaret
