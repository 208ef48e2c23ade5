// RELATION UDF policies: the whole query wrapped so that the user function, told whether some returned row
// violates the policy, decides whether the rows come back.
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

const PolicyIr RELATION = policy({"t"}, "t.x > 5", Resolution::relation_udf("approve"));

// The two CTEs and the final SELECT around an input SELECT whose violation column is `v`.
std::string wrap(const std::string& input, const std::string& columns,
                 const std::string& v = "__lumaret_relation_violation", const std::string& prefix = "WITH ") {
  std::string final_columns;
  for (std::size_t start = 0; start < columns.size();) {
    std::size_t end = columns.find(", ", start);
    if (end == std::string::npos) end = columns.size();
    if (!final_columns.empty()) final_columns += ", ";
    final_columns += "__lumaret_relation_input." + columns.substr(start, end - start);
    start = end + 2;
  }
  return prefix + "__lumaret_relation_input AS (" + input +
         "), __lumaret_relation_agg AS (SELECT approve(max(CASE WHEN __lumaret_relation_input." + v +
         " THEN 1 ELSE 0 END) = 1) AS __lumaret_relation_allowed FROM __lumaret_relation_input HAVING count(1) > 0) SELECT " +
         final_columns +
         " FROM __lumaret_relation_input CROSS JOIN __lumaret_relation_agg WHERE "
         "__lumaret_relation_agg.__lumaret_relation_allowed";
}

TEST(RelationResolution, QueryWrap) {
  const PolicyCase cases[] = {
      {{RELATION}, "SELECT a, b + 1 FROM t",
       wrap("SELECT a, b + 1 AS b_1, (t.x > 5) IS NOT TRUE AS __lumaret_relation_violation FROM t", "a, b_1")},
      // REMOVE filters stay in the input: the flag covers the rows that pass them.
      {{RELATION, policy({"t"}, "t.z = 1")}, "SELECT a FROM t",
       wrap("SELECT a, (t.x > 5) IS NOT TRUE AS __lumaret_relation_violation FROM t WHERE t.z = 1", "a")},
      // Grouped: a row-level condition is checked on the rows of each group, an aggregate one on the group.
      {{RELATION}, "SELECT a, count(*) FROM t GROUP BY a",
       wrap("SELECT a, count(*) AS count, max(CASE WHEN (t.x > 5) IS NOT TRUE THEN 1 ELSE 0 END) = 1 AS "
            "__lumaret_relation_violation FROM t GROUP BY a",
            "a, count")},
      {{policy({"t"}, "max(t.x) > 5", Resolution::relation_udf("approve"))}, "SELECT a FROM t GROUP BY a",
       wrap("SELECT a, (max(t.x) > 5) IS NOT TRUE AS __lumaret_relation_violation FROM t GROUP BY a", "a")},
      // Names the query uses already get a suffix.
      {{RELATION}, "WITH __lumaret_relation_input AS (SELECT 1 AS k) SELECT a AS __lumaret_relation_violation FROM t",
       "WITH __lumaret_relation_input AS (SELECT 1 AS k), __lumaret_relation_input_2 AS (SELECT a AS "
       "__lumaret_relation_violation, (t.x > 5) IS NOT TRUE AS __lumaret_relation_violation_2 FROM t), "
       "__lumaret_relation_agg AS (SELECT approve(max(CASE WHEN __lumaret_relation_input_2."
       "__lumaret_relation_violation_2 THEN 1 ELSE 0 END) = 1) AS __lumaret_relation_allowed FROM __lumaret_relation_input_2 HAVING count(1) > 0) SELECT "
       "__lumaret_relation_input_2.__lumaret_relation_violation FROM __lumaret_relation_input_2 CROSS JOIN "
       "__lumaret_relation_agg WHERE __lumaret_relation_agg.__lumaret_relation_allowed"},
      // Plain DISTINCT removes the duplicates that the violation column keeps apart.
      {{RELATION}, "SELECT DISTINCT a FROM t",
       "WITH __lumaret_relation_input AS (SELECT DISTINCT a, (t.x > 5) IS NOT TRUE AS __lumaret_relation_violation "
       "FROM t), __lumaret_relation_agg AS (SELECT "
       "approve(max(CASE WHEN __lumaret_relation_input.__lumaret_relation_violation THEN 1 ELSE 0 END) = 1) AS "
       "__lumaret_relation_allowed FROM __lumaret_relation_input HAVING count(1) > 0) SELECT DISTINCT "
       "__lumaret_relation_input.a FROM __lumaret_relation_input CROSS JOIN __lumaret_relation_agg WHERE "
       "__lumaret_relation_agg.__lumaret_relation_allowed"},
      // A subquery is a query of its own.
      {{RELATION}, "SELECT id FROM u WHERE id IN (SELECT id FROM t)",
       "SELECT id FROM u WHERE id IN (" +
           wrap("SELECT id, (t.x > 5) IS NOT TRUE AS __lumaret_relation_violation FROM t", "id") + ")"},
      // The source of an INSERT, and the rows a limit picks.
      {{RELATION}, "INSERT INTO s SELECT id FROM t",
       wrap("SELECT id, (t.x > 5) IS NOT TRUE AS __lumaret_relation_violation FROM t", "id",
            "__lumaret_relation_violation", "INSERT INTO s WITH ")},
      {{RELATION}, "SELECT id FROM t LIMIT 3",
       wrap("SELECT id, (__lumaret_filter_x > 5) IS NOT TRUE AS __lumaret_relation_violation FROM __lumaret_limited",
            "id", "__lumaret_relation_violation",
            "WITH __lumaret_limited AS (SELECT id, t.x AS __lumaret_filter_x FROM t LIMIT 3), ")},
      // Two output columns of one name: the second has a name of its own inside and gets its name back.
      {{RELATION}, "SELECT t.a, u.a FROM t JOIN u ON t.id = u.id",
       wrap("SELECT t.a, u.a AS a_2, (t.x > 5) IS NOT TRUE AS __lumaret_relation_violation FROM t JOIN u ON t.id = "
            "u.id",
            "a, a_2 AS a")},
      // A wildcard the catalog cannot expand stays (DuckDB): the violation column comes first.
      {{RELATION}, "SELECT * FROM t ORDER BY 1 LIMIT 2",
       "WITH __lumaret_limited AS (SELECT t.x AS __lumaret_filter_x, * FROM t ORDER BY 2 LIMIT 2), "
       "__lumaret_relation_input AS (SELECT (__lumaret_filter_x > 5) IS NOT TRUE AS __lumaret_relation_violation, * "
       "EXCLUDE (__lumaret_filter_x) FROM __lumaret_limited ORDER BY 2), __lumaret_relation_agg AS (SELECT "
       "approve(max(CASE WHEN __lumaret_relation_input.__lumaret_relation_violation THEN 1 ELSE 0 END) = 1) AS "
       "__lumaret_relation_allowed FROM __lumaret_relation_input HAVING count(1) > 0) SELECT "
       "__lumaret_relation_input.* EXCLUDE (__lumaret_relation_violation) FROM __lumaret_relation_input CROSS JOIN "
       "__lumaret_relation_agg WHERE __lumaret_relation_agg.__lumaret_relation_allowed ORDER BY 1"},
      // Without a RELATION UDF policy on its tables the query stays as it is.
      {{RELATION}, "SELECT id FROM u", "SELECT id FROM u"},
  };
  for (const PolicyCase& c : cases) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
}

TEST(RelationResolution, OrderByAndLimitsReadTheInput) {
  struct Case {
    const char* sql;
    const char* input_tail;
    const char* order_by;
  };
  const Case cases[] = {
      {"SELECT a AS p, b FROM t ORDER BY p DESC, 2, t.b", " FROM t ORDER BY p DESC, 2, t.b)",
       " ORDER BY __lumaret_relation_input.p DESC, __lumaret_relation_input.b, __lumaret_relation_input.b"},
      // What the query does not return is computed in the input as a hidden column.
      {"SELECT a FROM t ORDER BY x + 1", " FROM t ORDER BY x + 1)",
       " ORDER BY __lumaret_relation_input.__lumaret_relation_order_1"},
  };
  for (const Case& c : cases) {
    std::string out = rewrite_with({RELATION}, c.sql);
    EXPECT_NE(out.find(c.input_tail), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(std::string("__lumaret_relation_allowed") + c.order_by)) << out;
  }
  EXPECT_NE(rewrite_with({RELATION}, "SELECT a FROM t ORDER BY x + 1").find("x + 1 AS __lumaret_relation_order_1"),
            std::string::npos);
}

TEST(RelationResolution, QueriesTheWrapCannotCheckAreRefused) {
  const std::string refused = "error unsupported_statement: unsupported query form: relation UDF resolution ";
  const std::string with_row_wrap = "together with KILL or UDF resolutions in one SELECT scope is not supported yet";
  const PolicyCase cases[] = {
      {{RELATION}, "SELECT id FROM t UNION SELECT id FROM u",
       refused + "of a set operation is not supported yet"},
      {{RELATION}, "SELECT id FROM u EXCEPT TABLE t", refused + "of a set operation is not supported yet"},
      {{RELATION, policy({"t"}, "t.y > 1", Resolution::relation_udf("approve"))}, "SELECT a FROM t",
       "error unsupported_statement: unsupported query form: multiple relation UDF resolutions in one scope are not "
       "supported: policy 't.x > 5' on t (ON FAIL RELATION UDF approve) and policy 't.y > 1' on t (ON FAIL RELATION "
       "UDF approve)"},
      {{RELATION, policy({"t"}, "t.y > 1", Resolution::kill())}, "SELECT a FROM t",
       refused + with_row_wrap +
           ": policy 't.x > 5' on t (ON FAIL RELATION UDF approve) and policy 't.y > 1' on t (ON FAIL KILL)"},
      {{RELATION, policy({"t"}, "t.y > 1", Resolution::udf("f"))}, "SELECT a FROM t LIMIT 1",
       refused + with_row_wrap +
           ": policy 't.x > 5' on t (ON FAIL RELATION UDF approve) and policy 't.y > 1' on t (ON FAIL UDF f)"},
      {{RELATION}, "SELECT DISTINCT a FROM t ORDER BY x",
       refused + "cannot order a SELECT DISTINCT by a column it does not return"},
  };
  for (const PolicyCase& c : cases) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
  EXPECT_EQ(rewrite_with({RELATION}, "TABLE t", R"({"dialect": "sqlite", "tables": {"t": {"columns": []}}})"),
            refused + "does not support wildcard projection items that the catalog cannot expand: the wrapping "
                      "SELECT names each column it returns, and no synced catalog lists the columns of the "
                      "wildcard's tables");
}

}  // namespace
}  // namespace lumaret
