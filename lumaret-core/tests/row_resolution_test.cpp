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
#define KILL_CHECK                                                                                          \
  "WHERE t1.__lumaret_policy_pass OR CASE WHEN t1.__lumaret_policy_pass THEN true ELSE lumaret_kill() END) " \
  "AS __lumaret_kill"
// The same check of a wrap built again (to carry what the ORDER BY reads): the first wrap's names are taken.
// The wrap's pass column: every row of the block passes, over all of them; a UDF wrap's, the row's own
// condition, read once the block's rows are there.
#define EVERY(pass) "NOT (max(CASE WHEN (" pass ") IS NOT TRUE THEN 1 ELSE 0 END) OVER () = 1)"
#define AFTER(pass) "CASE WHEN row_number() OVER () > 0 THEN " pass " END"
#define KILL_CHECK_2                                                                                              \
  "WHERE t1_2.__lumaret_policy_pass_2 OR CASE WHEN t1_2.__lumaret_policy_pass_2 THEN true ELSE lumaret_kill() " \
  "END) AS __lumaret_kill"

TEST(RowResolution, KillWrap) {
  const PolicyCase cases[] = {
      {{KILL}, "SELECT a, b + 1 FROM t",
       "SELECT * FROM (WITH t1 AS (SELECT a, b + 1 AS b_1, " EVERY("t.x > 5") " AS __lumaret_policy_pass FROM t) "
       "SELECT t1.a, t1.b_1 FROM t1 " KILL_CHECK},
      // Every KILL policy of the block in one wrap (one call of the kill function); REMOVE filters inside it,
      // and the pass condition read over the rows they keep, whatever order the database evaluates the filters
      // in, without a copy of them.
      {{KILL, policy({"t"}, "t.y < 3", Resolution::kill()), policy({"t"}, "t.z = 1")}, "SELECT a FROM t",
       "SELECT * FROM (WITH t1 AS (SELECT a, " EVERY("t.x > 5 AND t.y < 3") " AS "
       "__lumaret_policy_pass FROM t WHERE t.z = 1) SELECT t1.a FROM t1 " KILL_CHECK},
      // The kill function's name in any case is a KILL policy.
      {{policy({"t"}, "t.x > 5", Resolution::udf("LUMARET_KILL"))}, "SELECT a FROM t",
       "SELECT * FROM (WITH t1 AS (SELECT a, " EVERY("t.x > 5") " AS __lumaret_policy_pass FROM t) SELECT t1.a FROM t1 "
       KILL_CHECK},
      // A query column of the pass column's name cannot stand in for it.
      {{KILL}, "SELECT a, true AS __lumaret_policy_pass FROM t",
       "SELECT * FROM (WITH t1 AS (SELECT a, true AS __lumaret_policy_pass, " EVERY("t.x > 5") " AS "
       "__lumaret_policy_pass_2 FROM t) "
       "SELECT t1.a, t1.__lumaret_policy_pass FROM t1 WHERE t1.__lumaret_policy_pass_2 OR CASE WHEN "
       "t1.__lumaret_policy_pass_2 THEN true ELSE lumaret_kill() END) AS __lumaret_kill"},
      {{KILL}, "SELECT \"My Col\" FROM t",
       "SELECT * FROM (WITH t1 AS (SELECT \"My Col\", " EVERY("t.x > 5") " AS __lumaret_policy_pass FROM t) "
       "SELECT t1.\"My Col\" FROM t1 " KILL_CHECK},
      // Grouped: a row-level condition is checked on the rows of each group the SELECT returns (never on a
      // row its WHERE drops), an aggregate one on the groups.
      {{KILL}, "SELECT t.a AS x, count(*) FROM t GROUP BY t.a",
       "SELECT * FROM (WITH t1 AS (SELECT t.a AS x, count(*) AS count, "
       EVERY("(max(CASE WHEN (t.x > 5) IS NOT TRUE THEN 1 ELSE 0 END) = 1) IS NOT TRUE")
       " AS __lumaret_policy_pass FROM t GROUP BY t.a) SELECT t1.x, t1.count FROM t1 " KILL_CHECK},
      {{policy({"t"}, "max(t.x) > 5", Resolution::kill())}, "SELECT t.a, count(*) FROM t GROUP BY t.a",
       "SELECT * FROM (WITH t1 AS (SELECT t.a, count(*) AS count, " EVERY("max(t.x) > 5") " AS __lumaret_policy_pass "
       "FROM t GROUP BY t.a) SELECT t1.a, t1.count FROM t1 " KILL_CHECK},
      // Two output columns of one name: the second has a name of its own inside and gets its name back.
      {{KILL}, "SELECT t.a, u.a FROM t JOIN u ON t.id = u.id",
       "SELECT __lumaret_kill.a, __lumaret_kill.a_2 AS a FROM (WITH t1 AS (SELECT t.a, u.a AS a_2, " EVERY("t.x > 5")
       " AS __lumaret_policy_pass FROM t JOIN u ON t.id = u.id) SELECT t1.a, t1.a_2 FROM t1 " KILL_CHECK},
      // A wildcard the catalog cannot expand stays (DuckDB): the pass column comes first, so that no column
      // of the wildcard's can stand in for it.
      {{KILL}, "SELECT *, a FROM t",
       "SELECT * FROM (WITH t1 AS (SELECT " EVERY("t.x > 5") " AS __lumaret_policy_pass, *, a FROM t) SELECT t1.* EXCLUDE "
       "(__lumaret_policy_pass) FROM t1 " KILL_CHECK},
      // So does an item that DuckDB may turn into several columns (a struct's unnest).
      {{KILL}, "SELECT unnest(a) FROM t",
       "SELECT * FROM (WITH t1 AS (SELECT " EVERY("t.x > 5") " AS __lumaret_policy_pass, unnest(a) AS unnest_a FROM t) "
       "SELECT "
       "t1.* EXCLUDE (__lumaret_policy_pass) FROM t1 " KILL_CHECK},
      // A limited query: the wrap checks the rows the limit picks, each row whether all of them pass.
      {{KILL}, "SELECT a FROM t LIMIT 1",
       "WITH __lumaret_limited AS (SELECT a, t.x AS __lumaret_filter_x FROM t LIMIT 1) SELECT * FROM (WITH t1 AS "
       "(SELECT a, " EVERY("__lumaret_filter_x > 5") " AS "
       "__lumaret_policy_pass FROM __lumaret_limited) SELECT t1.a FROM t1 " KILL_CHECK},
  };
  for (const PolicyCase& c : cases) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
  // With the catalog, the wildcard becomes the table's columns.
  EXPECT_EQ(rewrite_with({KILL}, "SELECT * FROM t", CATALOG),
            "SELECT * FROM (WITH t1 AS (SELECT t.id, t.a, t.x, " EVERY("t.x > 5") " AS __lumaret_policy_pass FROM t) "
            "SELECT t1.id, "
            "t1.a, t1.x FROM t1 " KILL_CHECK);
}

TEST(RowResolution, TupleWrap) {
  const PolicyCase cases[] = {
      // One column: the function returns its new value.
      {{UDF}, "SELECT u.id FROM u",
       "SELECT * FROM (WITH t1 AS (SELECT u.id, " AFTER("u.y < 50") " AS __lumaret_policy_pass FROM u), t3 AS (SELECT "
       "fix_row(t1.id) AS id FROM t1 WHERE t1.__lumaret_policy_pass IS NOT TRUE) SELECT t1.id FROM "
       "t1 WHERE t1.__lumaret_policy_pass UNION ALL SELECT t3.id FROM t3 WHERE t3.id IS NOT NULL) AS "
       "__lumaret_tuple_resolution"},
      // Several columns: a composite result unpacked by output name; the REMOVE filter (a later policy) is
      // applied inside, and the pass condition read over the rows it keeps.
      {{UDF, policy({"u"}, "u.k = 1")}, "SELECT u.id, u.y FROM u",
       "SELECT * FROM (WITH t1 AS (SELECT u.id, u.y, " AFTER("u.y < 50") " AS "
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
            "id FROM (WITH t1 AS (SELECT u.id, u.y, u.id AS id_2, " AFTER("u.y < 50") " AS __lumaret_policy_pass FROM u), "
            "t3 AS "
            "(SELECT fix_row(t1.id, t1.y, t1.id_2) AS __lumaret_resolved_row FROM t1 WHERE t1.__lumaret_policy_pass IS "
            "NOT TRUE) SELECT t1.id, t1.y, t1.id_2 FROM t1 WHERE t1.__lumaret_policy_pass "
            "UNION ALL SELECT __lumaret_resolved_row.id, __lumaret_resolved_row.y, __lumaret_resolved_row.id_2 FROM t3 "
            "WHERE __lumaret_resolved_row IS NOT NULL) AS __lumaret_tuple_resolution");
  // Grouped, a condition on single rows: the table's rows are resolved where the SELECT reads them, before
  // they are grouped; the function receives the table's columns, and only rows that the table's REMOVE
  // policies keep.
  EXPECT_EQ(rewrite_with({UDF, policy({"u"}, "u.id > 0")}, "SELECT v.y, count(*) FROM u AS v GROUP BY v.y", CATALOG),
            "SELECT v.y, count(*) FROM (SELECT * FROM (WITH t1 AS (SELECT v.id, v.y, " AFTER("v.y < 50")
            " AS __lumaret_policy_pass "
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
            "SELECT v.y, count(*) FROM (SELECT * FROM (WITH t1 AS (SELECT v.id, v.y, " AFTER("v.y < 50")
            " AS __lumaret_policy_pass FROM u AS v WHERE v.y > 3), t3 AS (SELECT fix_row(t1.id, t1.y) AS "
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
  // Without DuckDB's EXCLUDE the kill wrap cannot keep a wildcard either.
  EXPECT_EQ(rewrite_with({KILL}, "SELECT * FROM t, v",
                         R"({"dialect": "postgres", "tables": {"t": {"columns": ["id", "a", "x"]}}})"),
            refused + "KILL resolution" + wildcard);
}

TEST(RowResolution, OrderByReadsTheWrapperColumns) {
  struct Case {
    const char* sql;
    const char* order_by;
  };
  const Case cases[] = {
      {"SELECT a, b + 1 FROM t ORDER BY t.a", "ORDER BY __lumaret_kill.a"},
      // By name, position or expression; a column that an output returns unchanged is that output.
      {"SELECT t.a AS x, t.x AS y FROM t ORDER BY x, 2, t.x DESC", "ORDER BY __lumaret_kill.x, __lumaret_kill.y, "
                                                                 "__lumaret_kill.y DESC"},
      {"SELECT a + 1 AS q, count(*) FROM t GROUP BY a ORDER BY count(*) DESC, a + 1",
       "ORDER BY __lumaret_kill.count DESC, __lumaret_kill.q"},
  };
  PolicyIr group_kill = policy({"t"}, "max(t.x) > 5", Resolution::kill());
  for (const Case& c : cases) {
    std::string out = rewrite_with({KILL, group_kill}, c.sql);
    EXPECT_EQ(out.substr(out.rfind(") AS __lumaret_kill") + 19), std::string(" ") + c.order_by) << c.sql;
  }
  // What the SELECT does not return travels through the wrap as a hidden column, which the wrapper does not
  // return: after the pass column where the wildcard stays, last otherwise.
  const PolicyCase hidden[] = {
      {{KILL}, "SELECT 10 - a AS y FROM t ORDER BY a",
       "SELECT __lumaret_kill.y FROM (WITH t1_2 AS (SELECT 10 - a AS y, a AS __lumaret_order_1, " EVERY("t.x > 5")
       " AS __lumaret_policy_pass_2 FROM t) SELECT t1_2.y, t1_2.__lumaret_order_1 FROM t1_2 " KILL_CHECK_2
       " ORDER BY __lumaret_kill.__lumaret_order_1"},
      {{KILL}, "SELECT * FROM t ORDER BY x",
       "SELECT * EXCLUDE (__lumaret_order_1) FROM (WITH t1_2 AS (SELECT " EVERY("t.x > 5") " AS __lumaret_policy_pass_2, x AS "
       "__lumaret_order_1, * FROM t) SELECT t1_2.* EXCLUDE (__lumaret_policy_pass_2) FROM t1_2 " KILL_CHECK_2
       " ORDER BY __lumaret_kill.__lumaret_order_1"},
      {{UDF}, "SELECT u.id FROM u ORDER BY u.y",
       "SELECT __lumaret_tuple_resolution.id FROM (WITH t1_2 AS (SELECT u.id, u.y AS __lumaret_order_1, " AFTER("u.y < 50") " AS "
       "__lumaret_policy_pass_2 FROM u), t3_2 AS (SELECT fix_row(t1_2.id) AS id, t1_2.__lumaret_order_1 FROM t1_2 "
       "WHERE t1_2.__lumaret_policy_pass_2 IS NOT TRUE) SELECT t1_2.id, t1_2.__lumaret_order_1 FROM t1_2 WHERE "
       "t1_2.__lumaret_policy_pass_2 UNION ALL SELECT t3_2.id, t3_2.__lumaret_order_1 FROM t3_2 WHERE t3_2.id IS NOT "
       "NULL) AS __lumaret_tuple_resolution ORDER BY "
       "__lumaret_tuple_resolution.__lumaret_order_1"},
      {{KILL}, "SELECT DISTINCT a FROM t ORDER BY x",
       "error unsupported_statement: unsupported query form: KILL resolution cannot order a SELECT DISTINCT by a "
       "column it does not return"},
  };
  for (const PolicyCase& c : hidden) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
  // A CTE's wrap leaves the ORDER BY of the query reading it alone.
  std::string cte = rewrite_with({KILL}, "WITH c AS (SELECT a FROM t) SELECT c.a FROM c ORDER BY c.a");
  EXPECT_TRUE(cte.ends_with("SELECT c.a FROM c ORDER BY c.a")) << cte;
}

}  // namespace
}  // namespace lumaret
