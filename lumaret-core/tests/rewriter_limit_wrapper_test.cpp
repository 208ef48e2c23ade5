// Queries that limit their rows: REMOVE policies filter the rows before the limit picks; the other
// resolutions judge the rows the limit picks, through the CTE __lumaret_limited, with hidden items for the
// values their checks read.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog.hpp"
#include "rewriter/limit_wrapper.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/row_resolution.hpp"
#include "policy_fixtures.hpp"
#include "rewrite_fixtures.hpp"
#include "rewriter/rewriter.hpp"
#include "sql/builders.hpp"
#include "sql/render.hpp"
#include "sql_fixtures.hpp"

namespace lumaret {
namespace {

using Case = testing::RewriteCase;
using testing::policy;
using testing::rewrite_with;

// A row-level policy on t, whose column x the queries return or not.
const std::vector<PolicyIr> ROW_POLICY = {policy({"t"}, "t.x > 5")};
const std::vector<PolicyIr> ROW_KILL = {policy({"t"}, "t.x > 5", Resolution::kill())};

// A case whose expected text is put together.
struct BuiltCase {
  const char* sql;
  std::string expected;
};

// Whether every row the limit picked passes `pass`, on each of them; a failing one kills in the window.
std::string every_row(const std::string& pass) {
  return "NOT (max(CASE WHEN (" + pass +
         ") IS NOT TRUE THEN CASE WHEN lumaret_kill() THEN 1 ELSE 1 END ELSE 0 END) OVER () = 1)";
}

// The kill wrap of the rows the limit picked: `items` and the pass condition read __lumaret_limited.
std::string killed(const std::string& items, const std::string& pass, const std::string& returned) {
  return "SELECT * FROM (WITH t1 AS (SELECT " + items + (items.empty() ? "" : ", ") + every_row(pass) +
         " AS __lumaret_policy_pass FROM __lumaret_limited) SELECT " + returned +
         " FROM t1 WHERE t1.__lumaret_policy_pass OR CASE WHEN t1.__lumaret_policy_pass THEN true ELSE "
         "lumaret_kill() END) AS __lumaret_kill";
}

// REMOVE policies are enforced before the limit picks: a removed row neither takes a place nor steers the
// order, and the query is rewritten as it would be without its limit.
TEST(LimitWrapper, RemoveBeforeTheLimit) {
  const Case cases[] = {
      {"SELECT a FROM u LIMIT 3", "SELECT a FROM u LIMIT 3"},
      {"SELECT x, a FROM t ORDER BY a LIMIT 3", "SELECT x, a FROM t WHERE t.x > 5 ORDER BY a LIMIT 3"},
      {"SELECT a FROM t AS s ORDER BY x DESC OFFSET 2", "SELECT a FROM t AS s WHERE s.x > 5 ORDER BY x DESC OFFSET 2"},
      {"SELECT a FROM t FETCH FIRST 2 ROWS ONLY", "SELECT a FROM t WHERE t.x > 5 FETCH FIRST 2 ROWS ONLY"},
      {"SELECT grp, count(*) FROM t GROUP BY grp LIMIT 3",
       "SELECT grp, count(*) FROM t WHERE t.x > 5 GROUP BY grp LIMIT 3"},
      {"SELECT d.a FROM (SELECT a FROM t LIMIT 2) AS d", "SELECT d.a FROM (SELECT a FROM t WHERE t.x > 5 LIMIT 2) AS d"},
      // The NULL-extended side of an outer join is filtered where it is read.
      {"SELECT u.id, t.a FROM u LEFT JOIN t ON t.id = u.id LIMIT 5",
       "SELECT u.id, t.a FROM u LEFT JOIN t ON t.id = u.id AND t.x > 5 LIMIT 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_with(ROW_POLICY, c.sql), c.expected) << c.sql;
  // A group check stays in HAVING, whatever the join.
  const std::vector<PolicyIr> group = {policy({"t"}, "sum(t.x) < 25")};
  EXPECT_EQ(rewrite_with(group, "SELECT u.k, sum(t.x) FROM u LEFT JOIN t ON t.k = u.k GROUP BY u.k LIMIT 5"),
            "SELECT u.k, sum(t.x) FROM u LEFT JOIN t ON t.k = u.k GROUP BY u.k HAVING sum(t.x) < 25 LIMIT 5");
}

// KILL, UDF, RELATION UDF and UI resolve the rows the limit picks.
TEST(LimitWrapper, RowLevelKillPolicy) {
  const BuiltCase cases[] = {
      {"SELECT a FROM t ORDER BY a",
       "SELECT a FROM t WHERE CASE WHEN (t.x > 5) IS NOT TRUE THEN lumaret_kill() ELSE true END ORDER BY a"},
      // The column is returned: the check reads the output column.
      {"SELECT x, a FROM t ORDER BY a LIMIT 3",
       "WITH __lumaret_limited AS (SELECT x, a FROM t ORDER BY a LIMIT 3) " + killed("x, a", "x > 5", "t1.x, t1.a") +
           " ORDER BY __lumaret_kill.a"},
      // Not returned: a hidden item, left out of the outer projection.
      {"SELECT a FROM t AS s LIMIT 3",
       "WITH __lumaret_limited AS (SELECT a, s.x AS __lumaret_filter_x FROM t AS s LIMIT 3) " +
           killed("a", "__lumaret_filter_x > 5", "t1.a")},
      // The output name x belongs to another expression: the check reads the table's own x.
      {"SELECT u.y AS x FROM t JOIN u ON t.id = u.id LIMIT 3",
       "WITH __lumaret_limited AS (SELECT u.y AS x, t.x AS __lumaret_filter_x FROM t JOIN u ON t.id = u.id LIMIT 3) " +
           killed("x", "__lumaret_filter_x > 5", "t1.x")},
      {"SELECT t.a + 1 AS x FROM t LIMIT 3",
       "WITH __lumaret_limited AS (SELECT t.a + 1 AS x, t.x AS __lumaret_filter_x FROM t LIMIT 3) " +
           killed("x", "__lumaret_filter_x > 5", "t1.x")},
      // A bare x of a join may be another table's column.
      {"SELECT x FROM t JOIN u ON t.id = u.id LIMIT 3",
       "WITH __lumaret_limited AS (SELECT x, t.x AS __lumaret_filter_x FROM t JOIN u ON t.id = u.id LIMIT 3) " +
           killed("x", "__lumaret_filter_x > 5", "t1.x")},
      // Each occurrence of a self-join has its own hidden item.
      {"SELECT a.id FROM t AS a JOIN t AS b ON a.id = b.id LIMIT 2",
       "WITH __lumaret_limited AS (SELECT a.id, a.x AS __lumaret_filter_x, b.x AS __lumaret_filter_x_2 FROM t AS a "
       "JOIN t AS b ON a.id = b.id LIMIT 2) " +
           killed("id", "__lumaret_filter_x > 5 AND __lumaret_filter_x_2 > 5", "t1.id")},
      // Generated names avoid the query's own names and each other.
      {"SELECT a AS __lumaret_filter_x, a + 1, a_1 FROM t LIMIT 1",
       "WITH __lumaret_limited AS (SELECT a AS __lumaret_filter_x, a + 1 AS a_1_2, a_1, t.x AS __lumaret_filter_x_2 "
       "FROM t LIMIT 1) " +
           killed("__lumaret_filter_x, a_1_2, a_1", "__lumaret_filter_x_2 > 5",
                  "t1.__lumaret_filter_x, t1.a_1_2, t1.a_1")},
      {"SELECT DISTINCT ON (a) a FROM t ORDER BY a LIMIT 2",
       "WITH __lumaret_limited AS (SELECT DISTINCT ON (a) a, t.x AS __lumaret_filter_x FROM t ORDER BY a LIMIT 2) " +
           killed("a", "__lumaret_filter_x > 5", "t1.a") + " ORDER BY __lumaret_kill.a"},
      // A row-level check of a grouped SELECT whose groups the limit picks by their keys (or in no order) reads
      // the rows of the groups it picks: each group carries whether all its rows pass.
      {"SELECT grp, count(*) FROM t GROUP BY grp LIMIT 3",
       "WITH __lumaret_limited AS (SELECT grp, count(*) AS count, max(CASE WHEN (t.x > 5) IS NOT TRUE THEN 1 ELSE 0 "
       "END) AS __lumaret_filter_agg_0 FROM t GROUP BY grp LIMIT 3) " +
           killed("grp, count", "(__lumaret_filter_agg_0 = 1) IS NOT TRUE", "t1.grp, t1.count")},
      // Ranked by an aggregate, a row of a group the limit does not pick may move its group among those it
      // picks: every row is checked before grouping.
      {"SELECT grp, count(*) FROM t GROUP BY grp ORDER BY count(*) LIMIT 3",
       "SELECT grp, count(*) FROM t WHERE CASE WHEN (t.x > 5) IS NOT TRUE THEN lumaret_kill() ELSE true END GROUP BY grp "
       "ORDER BY count(*) LIMIT 3"},
      // Rows that a condition deciding on more than the row rejects are ranked nowhere: checked before the limit.
      {"SELECT u.y FROM u LEFT JOIN t ON t.id = u.id WHERE t.id IS NULL ORDER BY u.y LIMIT 2",
       "WITH __lumaret_limited AS (SELECT u.y, t.id AS __lumaret_filter_id, u.id AS __lumaret_filter_id_2, t.x AS "
       "__lumaret_filter_x FROM u LEFT JOIN t ON t.id = u.id WHERE CASE WHEN (t.id IS NULL) IS TRUE THEN true WHEN "
       "(CASE WHEN (t.id = u.id) THEN t.x > 5 ELSE true END) IS NOT TRUE THEN lumaret_kill() ELSE false END ORDER BY "
       "u.y LIMIT 2) " +
           killed("y",
                  "CASE WHEN (__lumaret_filter_id = __lumaret_filter_id_2) THEN __lumaret_filter_x > 5 ELSE true END",
                  "t1.y") +
           " ORDER BY __lumaret_kill.y"},
      // Nested queries enforce their own policies; a limited one gets its own wrapper.
      {"WITH c AS (SELECT x FROM t LIMIT 2) SELECT x FROM c",
       "WITH c AS (WITH __lumaret_limited AS (SELECT x FROM t LIMIT 2) " + killed("x", "x > 5", "t1.x") +
           ") SELECT x FROM c"},
  };
  for (const BuiltCase& c : cases) EXPECT_EQ(rewrite_with(ROW_KILL, c.sql), c.expected) << c.sql;
}

TEST(LimitWrapper, NamesFromOutsideStayOneIdentifier) {
  const BuiltCase cases[] = {
      {"SELECT a FROM t LIMIT 1",
       "WITH __lumaret_limited AS (SELECT a, t.\"my col\" AS \"__lumaret_filter_my col\" FROM t LIMIT 1) " +
           killed("a", "\"__lumaret_filter_my col\" > 5", "t1.a")},
      {"SELECT \"My Col\" FROM t LIMIT 1",
       "WITH __lumaret_limited AS (SELECT \"My Col\" FROM t LIMIT 1) " +
           killed("\"My Col\"", "\"My Col\" > 5", "t1.\"My Col\"")},
  };
  for (const BuiltCase& c : cases)
    EXPECT_EQ(rewrite_with({policy({"t"}, "t.\"my col\" > 5", Resolution::kill())}, c.sql), c.expected) << c.sql;
}

TEST(LimitWrapper, AggregatesOfGroupedQueries) {
  std::vector<PolicyIr> policies = {policy({"orders"}, "sum(orders.amount) < 1000", Resolution::kill()),
                                    policy({"orders"}, "sum(orders.amount) > 0", Resolution::kill()),
                                    policy({"orders"}, "max(orders.region) <> 'x'", Resolution::kill())};
  EXPECT_EQ(rewrite_with(policies, "SELECT region, sum(amount) FROM orders GROUP BY region ORDER BY region LIMIT 5"),
            "WITH __lumaret_limited AS (SELECT region, sum(amount) AS sum_amount, sum(orders.amount) AS "
            "__lumaret_filter_agg_0, max(orders.region) AS __lumaret_filter_agg_1 FROM orders GROUP BY region ORDER "
            "BY region LIMIT 5) SELECT * FROM (WITH t1 AS (SELECT region, sum_amount, " +
                every_row("__lumaret_filter_agg_0 < 1000 AND __lumaret_filter_agg_0 > 0 AND __lumaret_filter_agg_1 <> 'x'") +
                " AS __lumaret_policy_pass FROM __lumaret_limited) SELECT t1.region, t1.sum_amount FROM t1 WHERE "
                "t1.__lumaret_policy_pass OR CASE WHEN t1.__lumaret_policy_pass THEN true ELSE lumaret_kill() END) AS "
                "__lumaret_kill ORDER BY __lumaret_kill.region");
  // An output name equal to the aggregate's column does not stand for the aggregate.
  EXPECT_EQ(rewrite_with({policies[0]}, "SELECT sum(amount) AS amount FROM orders GROUP BY region LIMIT 5"),
            "WITH __lumaret_limited AS (SELECT sum(amount) AS amount, sum(orders.amount) AS __lumaret_filter_agg_0 "
            "FROM orders GROUP BY region LIMIT 5) " +
                killed("amount", "__lumaret_filter_agg_0 < 1000", "t1.amount"));
  // A REMOVE group check is made in HAVING, before the limit picks the groups.
  EXPECT_EQ(rewrite_with({policy({"orders"}, "sum(orders.amount) < 1000")},
                         "SELECT region, sum(amount) FROM orders GROUP BY region ORDER BY region LIMIT 5"),
            "SELECT region, sum(amount) FROM orders GROUP BY region HAVING sum(orders.amount) < 1000 ORDER BY region "
            "LIMIT 5");
}

TEST(LimitWrapper, WildcardsDistinctAndNames) {
  std::vector<PolicyIr> policies = ROW_KILL;
  policies.push_back(policy({"u"}, "u.y < 50", Resolution::kill()));
  const BuiltCase cases[] = {
      // A wildcard the catalog cannot expand stays (DuckDB): the hidden items come first, so that the outer
      // check reads them and not a column of the wildcard's; positions move with them.
      {"SELECT * FROM t ORDER BY 1 LIMIT 10",
       "WITH __lumaret_limited AS (SELECT t.x AS __lumaret_filter_x, * FROM t ORDER BY 2 LIMIT 10) SELECT * FROM "
       "(WITH t1 AS (SELECT " + every_row("__lumaret_filter_x > 5") +
           " AS __lumaret_policy_pass, * EXCLUDE (__lumaret_filter_x) FROM __lumaret_limited) SELECT t1.* EXCLUDE "
           "(__lumaret_policy_pass) FROM t1 WHERE t1.__lumaret_policy_pass OR CASE WHEN t1.__lumaret_policy_pass "
           "THEN true ELSE lumaret_kill() END) AS __lumaret_kill ORDER BY 1"},
      // Two output columns of one name.
      {"SELECT t.a, u.a FROM t JOIN u ON t.id = u.id LIMIT 1",
       "WITH __lumaret_limited AS (SELECT t.a, u.a AS a_2, t.x AS __lumaret_filter_x, u.y AS __lumaret_filter_y FROM "
       "t JOIN u ON t.id = u.id LIMIT 1) SELECT __lumaret_kill.a, __lumaret_kill.a_2 AS a FROM (WITH t1 AS (SELECT "
       "a, a_2, " + every_row("__lumaret_filter_x > 5 AND __lumaret_filter_y < 50") +
           " AS __lumaret_policy_pass FROM __lumaret_limited) SELECT t1.a, t1.a_2 FROM t1 WHERE "
           "t1.__lumaret_policy_pass OR CASE WHEN t1.__lumaret_policy_pass THEN true ELSE lumaret_kill() END) AS "
           "__lumaret_kill"},
      // DISTINCT: a check on returned columns reads the rows the limit picks; one on other columns the rows
      // of each distinct row the limit picks (the SELECT grouped by its items).
      {"SELECT DISTINCT x FROM t ORDER BY x LIMIT 2",
       "WITH __lumaret_limited AS (SELECT DISTINCT x FROM t ORDER BY x LIMIT 2) " + killed("x", "x > 5", "t1.x") +
           " ORDER BY __lumaret_kill.x"},
      {"SELECT DISTINCT a FROM t LIMIT 2",
       "WITH __lumaret_limited AS (SELECT a, max(CASE WHEN (t.x > 5) IS NOT TRUE THEN 1 ELSE 0 END) AS "
       "__lumaret_filter_agg_0 FROM t GROUP BY a LIMIT 2) " +
           killed("a", "(__lumaret_filter_agg_0 = 1) IS NOT TRUE", "t1.a")},
  };
  for (const BuiltCase& c : cases) EXPECT_EQ(rewrite_with(policies, c.sql), c.expected) << c.sql;
  // With the catalog, the wildcard becomes the table's columns.
  EXPECT_EQ(rewrite_with(ROW_KILL, "SELECT * FROM t LIMIT 10", R"({"tables": {"t": {"columns": ["a", "x"]}}})"),
            "WITH __lumaret_limited AS (SELECT t.a, t.x FROM t LIMIT 10) " + killed("a, x", "x > 5", "t1.a, t1.x"));
}

TEST(LimitWrapper, Refusals) {
  std::vector<PolicyIr> policies = ROW_KILL;
  policies.push_back(policy({"g"}, "g.x > 5 AND count(*) > 1", Resolution::kill()));
  policies.push_back(policy({"k"}, "k.x > 5", Resolution::relation_udf("approve")));
  const std::string refused =
      "error unsupported_statement: unsupported query form: LIMIT/OFFSET/FETCH policy rewrites ";
  const Case cases[] = {
      {"SELECT DISTINCT a FROM k LIMIT 2",
       "of a SELECT DISTINCT cannot check a policy on columns it does not return: k.x > 5"},
      {"SELECT * FROM t ORDER BY ALL LIMIT 2",
       "cannot add hidden filter columns to a query with a wildcard and ORDER BY ALL"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_with(policies, c.sql), refused + c.expected) << c.sql;
  // The row part of the policy is checked on the rows of each group: only aggregates are added under GROUP BY
  // ALL.
  EXPECT_EQ(rewrite_with(policies, "SELECT grp, count(*) FROM g GROUP BY ALL LIMIT 1"),
            "WITH __lumaret_limited AS (SELECT grp, count(*) AS count, count(*) AS __lumaret_filter_agg_0, "
            "max(CASE WHEN (g.x > 5) IS NOT TRUE THEN 1 ELSE 0 END) AS __lumaret_filter_agg_1 FROM g GROUP BY ALL "
            "LIMIT 1) " +
                killed("grp, count", "__lumaret_filter_agg_0 > 1 AND (__lumaret_filter_agg_1 = 1) IS NOT TRUE",
                       "t1.grp, t1.count"));
  EXPECT_EQ(rewrite_with(ROW_KILL, "SELECT * FROM t, v LIMIT 1",
                         R"({"dialect": "postgres", "tables": {"t": {"columns": ["a", "x"]}}})"),
            refused + "do not support wildcards that the catalog cannot expand when hidden filter columns are "
                      "required");
}

TEST(LimitWrapper, FilterForOuterSharesHiddenItems) {
  // The inner SELECT returns t.c as c, and reads more than one table.
  const sqlkit::Query inner = testing::parse_query_ok("SELECT t.c FROM t, s");
  rewriter::WrapOutput columns;
  columns.inner.push_back(sqlkit::Ident{"c"});
  rewriter::LimitedOutput output = rewriter::wrapped_limited_output(*inner.body->get_if<sqlkit::Select>(), columns);
  output.aggregating = true;
  rewriter::NameAllocator names;
  names.take("c");
  rewriter::HiddenItems hidden(names);
  const AggregateRegistry& registry = AggregateRegistry::builtins(SqlDialect::DuckDb);
  auto outer = [&](const char* filter) {
    return sql::render_expr(
        rewriter::rewrite_filter_for_outer(testing::parse_expr_ok(filter), output, registry, hidden));
  };
  EXPECT_EQ(outer("sum(t.x) > 1 AND t.c = 2 AND s.c = 3"),
            "__lumaret_filter_agg_0 > 1 AND c = 2 AND __lumaret_filter_c = 3");
  EXPECT_EQ(outer("count(*) + sum(t.x) BETWEEN s.c AND T.C"),
            "__lumaret_filter_agg_2 + __lumaret_filter_agg_0 BETWEEN __lumaret_filter_c AND c");
  EXPECT_EQ(hidden.size(), 3u);
}

// A reference reads the output column of its name when that column returns it, else the least name of
// those that return it; the look-ups find the same columns when the output is entered for them alone.
TEST(LimitWrapper, OutputColumnOfReference) {
  const sqlkit::Query inner = testing::parse_query_ok("SELECT t.c AS z, t.c AS b, x AS c, y, x AS a FROM t");
  const sqlkit::Select& select = *inner.body->get_if<sqlkit::Select>();
  rewriter::WrapOutput columns;
  for (const char* name : {"z", "b", "c", "y", "a"}) columns.inner.push_back(sqlkit::Ident{name});
  const Case cases[] = {{"t.c", "b"}, {"c", ""}, {"t.x", "a"}, {"x", "a"}, {"T.Y", "y"}, {"(y)", "y"}, {"s.c", ""}};
  const absl::flat_hash_set<std::string> looked_up = {"c", "x", "y"};
  for (const auto* entered : {static_cast<const absl::flat_hash_set<std::string>*>(nullptr), &looked_up}) {
    const rewriter::LimitedOutput output = rewriter::wrapped_limited_output(select, columns, entered);
    for (const Case& c : cases) {
      const sqlkit::Ident* found = rewriter::output_column_of_reference(testing::parse_expr_ok(c.sql), output);
      EXPECT_EQ(found ? found->value : "", c.expected) << c.sql << (entered ? " (entered for the look-ups)" : "");
    }
  }
}

TEST(ProjectionAliases, ComputedItemsGetDistinctNames) {
  const Case cases[] = {
      {"SELECT a, b + 1, count(*) AS n, t.c FROM t", "SELECT a, b + 1 AS b_1, count(*) AS n, t.c FROM t"},
      {"SELECT count(*), count(*), count AS count_2 FROM t",
       "SELECT count(*) AS count_3, count(*) AS count_4, count AS count_2 FROM t"},
      // A column the SELECT reads keeps its name for an ORDER BY around it.
      {"SELECT a, -c FROM t", "SELECT a, -c AS c_2 FROM t"},
  };
  for (const Case& c : cases) {
    sqlkit::Query query = testing::parse_query_ok(c.sql);
    rewriter::ensure_projection_aliases(*query.body->get_if<sqlkit::Select>());
    EXPECT_EQ(sql::render_statement(sql::statement_from_query(query)), c.expected) << c.sql;
  }
}

TEST(ExpandWildcards, ColumnsAsTheDatabaseExpandsThem) {
  auto snapshot = read_catalog_snapshot(
      R"({"tables": {"t": {"columns": ["id", "x"]}, "u": {"columns": ["id", "My Col"]}, "e": {"columns": []}}})");
  ASSERT_TRUE(snapshot.has_value());
  TableCatalog catalog = TableCatalog::from_snapshot(std::move(*snapshot));
  const Case cases[] = {
      {"SELECT *, 1 AS k FROM t", "SELECT t.id, t.x, 1 AS k FROM t"},
      {"SELECT * FROM t AS a (i) JOIN u ON a.i = u.id",
       "SELECT a.i, a.x, u.id, u.\"My Col\" FROM t AS a(i) JOIN u ON a.i = u.id"},
      // USING columns once, from the left; the filtering side of a semi join is not returned.
      {"SELECT * FROM t JOIN u USING (id)", "SELECT t.id, t.x, u.\"My Col\" FROM t JOIN u USING (id)"},
      {"SELECT * FROM t SEMI JOIN u ON t.id = u.id", "SELECT t.id, t.x FROM t SEMI JOIN u ON t.id = u.id"},
      {"SELECT u.*, d.* FROM u, (SELECT x AS v, t.id FROM t) AS d",
       "SELECT u.id, u.\"My Col\", d.v, d.id FROM u, (SELECT x AS v, t.id FROM t) AS d"},
      {"SELECT * EXCLUDE (t.x) REPLACE (u.id + 1 AS id) FROM t, u",
       "SELECT u.id + 1 AS id, u.id + 1 AS id, u.\"My Col\" FROM t, u"},
      {"SELECT * RENAME (x AS y) FROM t", "SELECT t.id, t.x AS y FROM t"},
      // Not known: the query stays as it is.
      {"SELECT * FROM t, v", "SELECT * FROM t, v"},
      {"SELECT * FROM e", "SELECT * FROM e"},
      {"SELECT * FROM t NATURAL JOIN u", "SELECT * FROM t NATURAL JOIN u"},
      {"SELECT * FROM t RIGHT JOIN u USING (id)", "SELECT * FROM t RIGHT JOIN u USING (id)"},
      {"SELECT * FROM (SELECT x + 1 FROM t) AS d", "SELECT * FROM (SELECT x + 1 FROM t) AS d"},
      {"SELECT * EXCLUDE (nope) FROM t", "SELECT * EXCLUDE (nope) FROM t"},
      {"SELECT w.* FROM t", "SELECT w.* FROM t"},
  };
  for (const Case& c : cases) {
    sqlkit::Query query = testing::parse_query_ok(c.sql);
    rewriter::expand_wildcards(*query.body->get_if<sqlkit::Select>(), catalog);
    EXPECT_EQ(sql::render_statement(sql::statement_from_query(query)), c.expected) << c.sql;
  }
}

}  // namespace
}  // namespace lumaret
