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

// The kill check of the pass column.
#define KILL_CHECK                                                                                          \
  "WHERE t1.__lumaret_policy_pass OR CASE WHEN t1.__lumaret_policy_pass THEN true ELSE lumaret_kill() END) " \
  "AS __lumaret_kill"

TEST(RowResolution, KillWrap) {
  const PolicyCase cases[] = {
      {{KILL}, "SELECT a, b + 1 FROM t",
       "SELECT * FROM (WITH t1 AS (SELECT a, b + 1 AS b_1, t.x > 5 AS __lumaret_policy_pass FROM t) "
       "SELECT t1.a, t1.b_1 FROM t1 " KILL_CHECK},
      // Every KILL policy of the block in one wrap; REMOVE filters inside it.
      {{KILL, policy({"t"}, "t.y < 3", Resolution::kill()), policy({"t"}, "t.z = 1")}, "SELECT a FROM t",
       "SELECT * FROM (WITH t1 AS (SELECT a, t.x > 5 AND t.y < 3 AS __lumaret_policy_pass FROM t WHERE t.z = 1) "
       "SELECT t1.a FROM t1 " KILL_CHECK},
      // The kill function's name in any case is a KILL policy.
      {{policy({"t"}, "t.x > 5", Resolution::udf("LUMARET_KILL"))}, "SELECT a FROM t",
       "SELECT * FROM (WITH t1 AS (SELECT a, t.x > 5 AS __lumaret_policy_pass FROM t) SELECT t1.a FROM t1 " KILL_CHECK},
      // A query column of the pass column's name cannot stand in for it.
      {{KILL}, "SELECT a, true AS __lumaret_policy_pass FROM t",
       "SELECT * FROM (WITH t1 AS (SELECT a, true AS __lumaret_policy_pass, t.x > 5 AS __lumaret_policy_pass_2 FROM t) "
       "SELECT t1.a, t1.__lumaret_policy_pass FROM t1 WHERE t1.__lumaret_policy_pass_2 OR CASE WHEN "
       "t1.__lumaret_policy_pass_2 THEN true ELSE lumaret_kill() END) AS __lumaret_kill"},
      {{KILL}, "SELECT \"My Col\" FROM t",
       "SELECT * FROM (WITH t1 AS (SELECT \"My Col\", t.x > 5 AS __lumaret_policy_pass FROM t) "
       "SELECT t1.\"My Col\" FROM t1 " KILL_CHECK},
      // Grouped: a row-level condition is checked on the rows before they are grouped, an aggregate one on
      // the groups.
      {{KILL}, "SELECT t.a AS x, count(*) FROM t GROUP BY t.a",
       "SELECT t.a AS x, count(*) FROM t WHERE t.x > 5 OR CASE WHEN t.x > 5 THEN true ELSE lumaret_kill() END "
       "GROUP BY t.a"},
      {{policy({"t"}, "max(t.x) > 5", Resolution::kill())}, "SELECT t.a, count(*) FROM t GROUP BY t.a",
       "SELECT * FROM (WITH t1 AS (SELECT t.a, count(*) AS count, max(t.x) > 5 AS __lumaret_policy_pass FROM t GROUP "
       "BY t.a) SELECT t1.a, t1.count FROM t1 " KILL_CHECK},
      // A limited query: the wrap checks the rows the limit picks.
      {{KILL}, "SELECT a FROM t LIMIT 1",
       "WITH __lumaret_limited AS (SELECT a, t.x AS __lumaret_filter_x FROM t LIMIT 1) SELECT * FROM (WITH t1 AS "
       "(SELECT a, __lumaret_filter_x > 5 AS __lumaret_policy_pass FROM __lumaret_limited) SELECT t1.a FROM t1 " KILL_CHECK},
  };
  for (const PolicyCase& c : cases) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
}

TEST(RowResolution, TupleWrap) {
  const PolicyCase cases[] = {
      // One column: the function returns its new value.
      {{UDF}, "SELECT u.id FROM u",
       "SELECT * FROM (WITH t1 AS (SELECT u.id, u.y < 50 AS __lumaret_policy_pass FROM u), t2 AS (SELECT t1.id FROM "
       "t1 WHERE t1.__lumaret_policy_pass), t3 AS (SELECT fix_row(t1.id) AS id FROM t1 WHERE "
       "t1.__lumaret_policy_pass IS NOT TRUE), t4 AS (SELECT t3.id FROM t3 WHERE t3.id IS NOT NULL) SELECT t1.id FROM "
       "t1 WHERE t1.__lumaret_policy_pass UNION ALL SELECT t3.id FROM t3 WHERE t3.id IS NOT NULL) AS "
       "__lumaret_tuple_resolution"},
      // Several columns: a composite result unpacked by output name; the REMOVE filter (a later policy) is
      // applied inside.
      {{UDF, policy({"u"}, "u.k = 1")}, "SELECT u.id, u.y FROM u",
       "SELECT * FROM (WITH t1 AS (SELECT u.id, u.y, u.y < 50 AS __lumaret_policy_pass FROM u WHERE u.k = 1), t2 AS "
       "(SELECT t1.id, t1.y FROM t1 WHERE t1.__lumaret_policy_pass), t3 AS (SELECT fix_row(t1.id, t1.y) AS "
       "__lumaret_resolved_row FROM t1 WHERE t1.__lumaret_policy_pass IS NOT TRUE), t4 AS (SELECT "
       "__lumaret_resolved_row.id, __lumaret_resolved_row.y FROM t3 WHERE __lumaret_resolved_row IS NOT NULL) SELECT "
       "t1.id, t1.y FROM t1 WHERE t1.__lumaret_policy_pass UNION ALL SELECT __lumaret_resolved_row.id, "
       "__lumaret_resolved_row.y FROM t3 WHERE __lumaret_resolved_row IS NOT NULL) AS __lumaret_tuple_resolution"},
  };
  for (const PolicyCase& c : cases) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
}

TEST(RowResolution, BlocksTheWrapCannotNameAreRefused) {
  const std::string refused = "error unsupported_statement: unsupported query form: tuple UDF resolution ";
  const std::string empty = refused + "requires a non-empty SELECT projection";
  const PolicyCase cases[] = {
      {{KILL}, "SELECT * FROM t", empty},
      {{KILL}, "SELECT *, a FROM t", refused + "does not support wildcard projection items"},
      {{KILL}, "SELECT t.a, u.a FROM t JOIN u ON t.id = u.id",
       refused + "requires distinct output column names; a is used twice"},
      // A second wrap would wrap a wrapper.
      {{UDF, policy({"u"}, "u.y > 1", Resolution::udf("g"))}, "SELECT u.id FROM u", empty},
      {{UDF, policy({"u"}, "u.y > 1", Resolution::kill())}, "SELECT u.id FROM u", empty},
  };
  for (const PolicyCase& c : cases) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
}

TEST(RowResolution, OrderByReadsTheWrapperColumns) {
  struct Case {
    const char* sql;
    const char* order_by;
  };
  const Case cases[] = {
      {"SELECT a, b + 1 FROM t ORDER BY t.a", "ORDER BY a"},
      // Output names stay; a column that an output returns unchanged becomes its name, inside expressions too.
      {"SELECT t.a AS x, t.x AS y FROM t ORDER BY x, t.x, 10 - t.a", "ORDER BY x, y, 10 - x"},
      // An output expression becomes its name.
      {"SELECT a + 1 AS q, count(*) FROM t GROUP BY a ORDER BY count(*) DESC, a + 1", "ORDER BY count DESC, q"},
      // A column that no output returns unchanged is left as written.
      {"SELECT 10 - a AS y FROM t ORDER BY a", "ORDER BY a"},
      {"SELECT t.a AS x FROM t ORDER BY a + 1", "ORDER BY a + 1"},
      {"SELECT t.a AS p FROM t JOIN u ON t.id = u.id ORDER BY a", "ORDER BY a"},
  };
  PolicyIr group_kill = policy({"t"}, "max(t.x) > 5", Resolution::kill());
  for (const Case& c : cases) {
    std::string out = rewrite_with({KILL, group_kill}, c.sql);
    EXPECT_EQ(out.substr(out.rfind(") AS __lumaret_kill") + 19), std::string(" ") + c.order_by) << c.sql;
  }
  std::string tuple = rewrite_with({UDF}, "SELECT u.id FROM u ORDER BY u.id");
  EXPECT_TRUE(tuple.ends_with(") AS __lumaret_tuple_resolution ORDER BY id")) << tuple;
  // A CTE's wrap leaves the ORDER BY of the query reading it alone.
  std::string cte = rewrite_with({KILL}, "WITH c AS (SELECT a FROM t) SELECT c.a FROM c ORDER BY c.a");
  EXPECT_TRUE(cte.ends_with("SELECT c.a FROM c ORDER BY c.a")) << cte;
}

}  // namespace
}  // namespace lumaret
