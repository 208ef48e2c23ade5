// EXISTS and IN subqueries on a table with an aggregate REMOVE policy, joined into the SELECT that reads
// them: the printed joins and checks, the subqueries that stay, and the checks deferred to the LIMIT wrapper.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_fixtures.hpp"
#include "rewrite_fixtures.hpp"
#include "rewriter/context.hpp"
#include "rewriter/limit_wrapper.hpp"
#include "rewriter/rewriter.hpp"
#include "rewriter/subquery_joins.hpp"
#include "sql_fixtures.hpp"

namespace lumaret {
namespace {

using Case = testing::RewriteCase;
using testing::policy;
using testing::rewrite_with;

constexpr std::string_view CATALOG =
    R"({"tables": {"orders": {"columns": ["o_orderkey", "o_orderpriority", "o_orderdate", "o_custkey"],
                              "types": {"o_orderkey": "INTEGER", "o_orderpriority": "VARCHAR",
                                        "o_orderdate": "DATE", "o_custkey": "INTEGER"}},
                   "lineitem": {"columns": ["l_orderkey", "l_quantity", "l_commitdate", "l_receiptdate"],
                                "types": {"l_orderkey": "INTEGER", "l_quantity": "INTEGER",
                                          "l_commitdate": "DATE", "l_receiptdate": "DATE"}},
                   "t": {"columns": ["k", "x"], "types": {"k": "BIGINT", "x": "INTEGER"}},
                   "u": {"columns": ["id", "y"], "types": {"id": "INTEGER", "y": "INTEGER"}}}})";

TEST(SubqueryJoins, ExistsJoinOfTheTpchExample) {
  const std::vector<PolicyIr> policies = {policy({"lineitem"}, "max(lineitem.l_quantity) >= 1")};
  EXPECT_EQ(rewrite_with(policies,
                         "SELECT o_orderpriority, count(*) FROM orders WHERE o_orderdate >= DATE '1993-07-01' AND "
                         "EXISTS (SELECT * FROM lineitem WHERE l_orderkey = o_orderkey AND l_commitdate < "
                         "l_receiptdate) GROUP BY o_orderpriority",
                         CATALOG),
            "SELECT o_orderpriority, count(*) FROM orders JOIN (SELECT l_orderkey AS l_orderkey, max(l_quantity) AS "
            "agg_0 FROM lineitem WHERE l_commitdate < l_receiptdate AND l_orderkey IN (SELECT o_orderkey FROM orders "
            "WHERE o_orderdate >= DATE '1993-07-01') GROUP BY l_orderkey) AS exists_subquery ON "
            "o_orderkey = exists_subquery.l_orderkey WHERE o_orderdate >= DATE '1993-07-01' AND "
            "exists_subquery.agg_0 >= 1 GROUP BY o_orderpriority");
}

TEST(SubqueryJoins, JoinsAndTheirChecks) {
  const std::vector<PolicyIr> policies = {policy({"t"}, "count(*) > 5")};
  const Case cases[] = {
      // A SELECT that does not aggregate checks each row's key in WHERE; the EXISTS was its only conjunct.
      {"SELECT u.id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.id)",
       "SELECT u.id FROM u JOIN (SELECT t.k AS k, count(*) AS agg_0 FROM t GROUP BY t.k) AS exists_subquery ON u.id "
       "= exists_subquery.k WHERE exists_subquery.agg_0 > 5"},
      // A grouped one too, before grouping (also without GROUP BY): a row whose key fails is not counted. The
      // outer table's own conditions narrow the keys the derived table counts for.
      {"SELECT count(*) FROM u WHERE u.y > 1 AND EXISTS (SELECT 1 FROM t AS s WHERE u.id = s.k AND s.x = 2 AND "
       "s.k = u.id) AND u.y < 9",
       "SELECT count(*) FROM u JOIN (SELECT s.k AS k, count(*) AS agg_0 FROM t AS s WHERE s.x = 2 AND s.k IN "
       "(SELECT u.id FROM u WHERE u.y > 1 AND u.y < 9) GROUP BY s.k) AS exists_subquery ON u.id = exists_subquery.k "
       "WHERE u.y > 1 AND u.y < 9 AND exists_subquery.agg_0 > 5"},
      // NOT EXISTS: left-joined, a row kept where its key has no rows or its rows fail.
      {"SELECT u.id FROM u WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.k = u.id)",
       "SELECT u.id FROM u LEFT JOIN (SELECT t.k AS k, count(*) AS agg_0 FROM t GROUP BY t.k) AS exists_subquery ON "
       "u.id = exists_subquery.k WHERE (exists_subquery.agg_0 > 5) IS NOT TRUE"},
      // IN: the subquery grouped by its key, without DISTINCT; one that groups by its key keeps its HAVING.
      {"SELECT id FROM u WHERE id IN (SELECT DISTINCT k FROM t WHERE x > 0)",
       "SELECT id FROM u JOIN (SELECT k, count(*) AS __lumaret_filter_in_metric_0 FROM t WHERE x > 0 GROUP BY k) AS "
       "in_subquery ON id = in_subquery.k WHERE in_subquery.__lumaret_filter_in_metric_0 > 5"},
      {"SELECT id FROM u WHERE id IN (SELECT k AS key FROM t GROUP BY k HAVING sum(x) > 1)",
       "SELECT id FROM u JOIN (SELECT k AS key, count(*) AS __lumaret_filter_in_metric_0 FROM t GROUP BY k HAVING "
       "sum(x) > 1) AS in_subquery ON id = in_subquery.key WHERE in_subquery.__lumaret_filter_in_metric_0 > 5"},
      // Two joins: their names differ, and differ from every name the query mentions.
      {"SELECT k FROM u AS agg_0 WHERE EXISTS (SELECT 1 FROM t WHERE t.k = agg_0.id) AND agg_0.y IN (SELECT x FROM t)",
       "SELECT k FROM u AS agg_0 JOIN (SELECT t.k AS k_2, count(*) AS agg_0_2 FROM t GROUP BY t.k) AS exists_subquery "
       "ON agg_0.id = exists_subquery.k_2 JOIN (SELECT x, count(*) AS __lumaret_filter_in_metric_0 FROM t GROUP BY "
       "x) AS in_subquery ON agg_0.y = in_subquery.x WHERE exists_subquery.agg_0_2 > 5 AND "
       "in_subquery.__lumaret_filter_in_metric_0 > 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_with(policies, c.sql, CATALOG), c.expected) << c.sql;
}

TEST(SubqueryJoins, TheDerivedTableEnforcesTheTablesOtherPolicies) {
  const std::vector<PolicyIr> policies = {policy({"t"}, "t.x > 0"), policy({"t"}, "sum(t.x) < 10")};
  EXPECT_EQ(rewrite_with(policies, "SELECT u.id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.id)", CATALOG),
            "SELECT u.id FROM u JOIN (SELECT t.k AS k, sum(x) AS agg_0 FROM t WHERE t.x > 0 GROUP BY t.k) AS "
            "exists_subquery ON u.id = exists_subquery.k WHERE exists_subquery.agg_0 < 10");
}

// Under an outer join the SELECT's policies are planned against a branch store that numbers them anew: the
// policies a join checks are not theirs.
TEST(SubqueryJoins, BesideAPolicySplitOverAnOuterJoin) {
  const std::vector<PolicyIr> policies = {policy({"t"}, "count(*) > 5"), policy({"u", "v"}, "u.y > 0 AND v.x > 0")};
  EXPECT_EQ(rewrite_with(policies,
                         "SELECT u.id FROM u LEFT JOIN v ON u.id = v.k WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.id)",
                         CATALOG),
            "SELECT u.id FROM u LEFT JOIN v ON u.id = v.k AND v.x > 0 JOIN (SELECT t.k AS k_2, count(*) AS agg_0 FROM "
            "t GROUP BY t.k) AS exists_subquery ON u.id = exists_subquery.k_2 WHERE exists_subquery.agg_0 > 5 AND "
            "u.y > 0");
}

// Subqueries the join cannot carry stay: an EXISTS, a scalar subquery, or an IN conjunct of WHERE, gets the
// check of its key's rows (a correlated aggregate over the rows its WHERE keeps, before any limit); any other
// subquery that reads the table row by row is refused; a table the SELECT reads itself is its own scope's.
TEST(SubqueryJoins, SubqueriesThatStay) {
  const std::vector<PolicyIr> policies = {policy({"t"}, "max(t.x) < 10"), policy({"v"}, "max(v.x) < 10")};
  const Case checked[] = {
      // A NOT EXISTS whose correlation the join cannot carry.
      {"SELECT id FROM u WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.k = u.id AND u.y > t.x)",
       "SELECT id FROM u WHERE NOT (EXISTS (SELECT 1 FROM t WHERE t.k = u.id AND u.y > t.x) AND ((SELECT max(t.x) "
       "FROM t WHERE t.k = u.id AND u.y > t.x) < 10) IS TRUE)"},
      // No correlation, one with both sides in the table, one the join cannot carry.
      {"SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.x > 1)",
       "SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.x > 1) AND (SELECT max(t.x) FROM t WHERE t.x > 1) < "
       "10"},
      {"SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = t.x)",
       "SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = t.x) AND (SELECT max(t.x) FROM t WHERE t.k = t.x) "
       "< 10"},
      {"SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.id AND u.y > t.x)",
       "SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.id AND u.y > t.x) AND (SELECT max(t.x) FROM t "
       "WHERE t.k = u.id AND u.y > t.x) < 10"},
      {"SELECT id FROM u WHERE id IN (SELECT k FROM t WHERE t.x = u.y)",
       "SELECT id FROM u WHERE id IN (SELECT k FROM t WHERE t.x = u.y) AND (SELECT max(t.x) FROM t WHERE t.x = u.y "
       "AND id = k) < 10"},
      // Bare names of a table the catalog does not know, of three parts.
      {"SELECT id FROM u WHERE EXISTS (SELECT 1 FROM v WHERE k = id)",
       "SELECT id FROM u WHERE EXISTS (SELECT 1 FROM v WHERE k = id) AND (SELECT max(v.x) FROM v WHERE k = id) < 10"},
      {"SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE main.t.k = u.id)",
       "SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE main.t.k = u.id) AND (SELECT max(t.x) FROM t WHERE "
       "main.t.k = u.id) < 10"},
      // Limits, a nested subquery, a wildcard: the check reads every row the subquery's WHERE keeps.
      {"SELECT id FROM u WHERE id IN (SELECT k FROM t ORDER BY x LIMIT 2)",
       "SELECT id FROM u WHERE id IN (SELECT k FROM t ORDER BY x LIMIT 2) AND (SELECT max(t.x) FROM t WHERE id = k) "
       "< 10"},
      {"SELECT id FROM u WHERE id IN (SELECT k FROM t WHERE x IN (SELECT y FROM u))",
       "SELECT id FROM u WHERE id IN (SELECT k FROM t WHERE x IN (SELECT y FROM u)) AND (SELECT max(t.x) FROM t "
       "WHERE x IN (SELECT y FROM u) AND id = k) < 10"},
      {"SELECT * FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.id)",
       "SELECT * FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.id) AND (SELECT max(t.x) FROM t WHERE t.k = "
       "u.id) < 10"},
      // Keys whose types do not compare exactly (BIGINT against INTEGER is exact; a key of another SELECT is
      // not known).
      {"SELECT u.id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.y + 0)",
       "SELECT u.id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.y + 0) AND (SELECT max(t.x) FROM t WHERE t.k "
       "= u.y + 0) < 10"},
      {"SELECT 1 FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = v.id)",
       "SELECT 1 FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = v.id) AND (SELECT max(t.x) FROM t WHERE t.k = "
       "v.id) < 10"},
      {"SELECT o_orderkey FROM orders WHERE o_orderpriority IN (SELECT k FROM t)",
       "SELECT o_orderkey FROM orders WHERE o_orderpriority IN (SELECT k FROM t) AND (SELECT max(t.x) FROM t WHERE "
       "o_orderpriority = k) < 10"},
      // A scalar subquery has a value when its rows pass.
      {"SELECT id FROM u WHERE id = (SELECT k FROM t LIMIT 1)",
       "SELECT id FROM u WHERE id = CASE WHEN ((SELECT max(t.x) FROM t) < 10) IS TRUE THEN (SELECT k FROM t LIMIT 1) "
       "END"},
      {"SELECT id, (SELECT t.x FROM t WHERE t.k = u.id) FROM u",
       "SELECT id, CASE WHEN ((SELECT max(t.x) FROM t WHERE t.k = u.id) < 10) IS TRUE THEN (SELECT t.x FROM t WHERE "
       "t.k = u.id) END FROM u"},
      // NOT IN, and IN in a disjunction, with keys of one class: the subquery reads the rows of the keys that
      // pass, the NULL key's rows checked apart.
      {"SELECT id FROM u WHERE id NOT IN (SELECT k FROM t)",
       "SELECT id FROM u WHERE id NOT IN (SELECT k FROM t WHERE (k IN (SELECT k FROM t GROUP BY k HAVING max(t.x) < "
       "10) OR (k IS NULL AND (SELECT max(t.x) FROM t WHERE k IS NULL) < 10)))"},
      {"SELECT id FROM u WHERE id = 1 OR id IN (SELECT k FROM t)",
       "SELECT id FROM u WHERE id = 1 OR id IN (SELECT k FROM t WHERE (k IN (SELECT k FROM t GROUP BY k HAVING "
       "max(t.x) < 10) OR (k IS NULL AND (SELECT max(t.x) FROM t WHERE k IS NULL) < 10)))"},
      // Not a conjunct of WHERE.
      {"SELECT id FROM u JOIN u AS v ON u.id = v.id AND EXISTS (SELECT 1 FROM t WHERE t.k = u.id)",
       "SELECT id FROM u JOIN u AS v ON u.id = v.id AND (EXISTS (SELECT 1 FROM t WHERE t.k = u.id) AND ((SELECT "
       "max(t.x) FROM t WHERE t.k = u.id) < 10) IS TRUE)"},
  };
  for (const Case& c : checked) EXPECT_EQ(rewrite_with(policies, c.sql, CATALOG), c.expected) << c.sql;

  const char* refused[] = {
      "SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.id UNION SELECT 1 FROM t)",
      "SELECT id FROM u WHERE id IN (SELECT k FROM t UNION SELECT 1)",
      "SELECT id FROM u WHERE id IN (SELECT * FROM t)",
      "SELECT id FROM u WHERE (id, y) IN (SELECT k, x FROM t)",
      // NOT IN, and IN in a disjunction, with keys whose types are not known to compare exactly.
      "SELECT id FROM u WHERE y NOT IN (SELECT x + 0 FROM t)",
      "SELECT id FROM u WHERE id = 1 OR id IN (SELECT k FROM t AS s WHERE s.x = 2 UNION ALL SELECT 1)",
      "SELECT id FROM u WHERE id > ALL (SELECT k FROM t)",
      "SELECT id FROM u WHERE id = ANY (SELECT k FROM t)",
      "SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t, t AS s WHERE t.k = u.id AND s.k = t.x)",
      "SELECT id FROM u WHERE EXISTS (WITH w AS (SELECT 1) SELECT 1 FROM t WHERE t.k = u.id)",
      // The IN's value could be read as the subquery's column.
      "SELECT id FROM u WHERE x IN (SELECT k FROM t)",
  };
  for (const char* sql : refused) {
    std::string out = rewrite_with(policies, sql, CATALOG);
    EXPECT_TRUE(out.starts_with("error unsupported_statement:")) << sql << "\n" << out;
  }
  // A subquery that groups checks its own groups.
  EXPECT_EQ(rewrite_with(policies, "SELECT id FROM u WHERE id IN (SELECT max(k) FROM t GROUP BY x)", CATALOG),
            "SELECT id FROM u WHERE id IN (SELECT max(k) FROM t GROUP BY x HAVING max(t.x) < 10)");
  // The table is read by the SELECT itself, whose scope checks it.
  const char* own[] = {
      "SELECT id FROM u, t WHERE EXISTS (SELECT 1 FROM t AS s WHERE s.k = u.id)",
      "SELECT id FROM u, t WHERE u.id IN (SELECT k FROM t)",
  };
  for (const char* sql : own) {
    std::string out = rewrite_with(policies, sql, CATALOG);
    EXPECT_EQ(out.find("_subquery"), std::string::npos) << sql << "\n" << out;
    EXPECT_NE(out.find("t.x < 10"), std::string::npos) << sql << "\n" << out;
  }
  // A CTE of the table's name is not the table: neither joined nor filtered.
  std::string out = rewrite_with(
      policies, "WITH t AS (SELECT 1 AS id) SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE t.k = u.id)", CATALOG);
  EXPECT_EQ(out.find("_subquery"), std::string::npos) << out;
  EXPECT_EQ(out.find(" < 10"), std::string::npos) << out;
  // Without a catalog a bare name cannot be told to be the table's.
  out = rewrite_with(policies, "SELECT id FROM u WHERE EXISTS (SELECT 1 FROM t WHERE k = id)");
  EXPECT_EQ(out.find("_subquery"), std::string::npos) << out;
  // Row-level policies stay in the subquery's scope, where they are exact.
  EXPECT_EQ(rewrite_with({policy({"t"}, "t.x > 0")}, "SELECT id FROM u WHERE id IN (SELECT k FROM t)", CATALOG),
            "SELECT id FROM u WHERE id IN (SELECT k FROM t WHERE t.x > 0)");
}

TEST(SubqueryJoins, CheckedBeforeTheLimitPicks) {
  const std::vector<PolicyIr> policies = {policy({"t"}, "count(*) >= 2"), policy({"u"}, "u.y < 50")};
  EXPECT_EQ(rewrite_with(policies,
                         "SELECT u.y, count(*) AS n FROM u WHERE u.id IN (SELECT k FROM t) GROUP BY u.y ORDER BY 1 "
                         "LIMIT 2",
                         CATALOG),
            "SELECT u.y, count(*) AS n FROM u JOIN (SELECT k, count(*) AS __lumaret_filter_in_metric_0 FROM t GROUP "
            "BY k) AS in_subquery ON u.id = in_subquery.k WHERE in_subquery.__lumaret_filter_in_metric_0 >= 2 AND "
            "u.y < 50 GROUP BY u.y ORDER BY 1 LIMIT 2");
}

TEST(SubqueryJoins, UnknownComparisonOperatorsAreRefused) {
  using rewriter::ExtraQmkFilter;
  const ExtraQmkFilter check{"in_subquery", "m", testing::parse_expr_ok("2"), "<>"};
  sqlkit::Select select = testing::parse_select_ok("SELECT y FROM u GROUP BY y");
  auto applied = rewriter::apply_in_semijoin_policy_filters(select, {check});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().to_string(),
            "unsupported query form: IN semijoin policy rewrite uses unsupported comparison operator");
}

}  // namespace
}  // namespace lumaret
