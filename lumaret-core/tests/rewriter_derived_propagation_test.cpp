// Aggregate policies carried out of derived tables into the HAVING of the SELECT that reads them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_fixtures.hpp"
#include "rewrite_fixtures.hpp"
#include "rewriter/derived_propagation.hpp"
#include "rewriter/policy_comparison.hpp"

namespace lumaret {
namespace {

using testing::policy;
using testing::rewrite_with;
using Case = testing::RewriteCase;

const std::vector<PolicyIr> SUM_POLICY = {policy({"t"}, "sum(t.amount) > 100")};
constexpr const char* HIDDEN = "__lumaret_filter_policy_0_t_amount";

std::string with_hidden(std::string text) {
  for (std::size_t at = text.find('#'); at != std::string::npos; at = text.find('#', at)) text.replace(at, 1, HIDDEN);
  return text;
}

TEST(DerivedPropagation, CarriesTheAggregateIntoTheOuterHaving) {
  const Case cases[] = {
      // An item that carries the argument is read; nothing is added to the derived table.
      {"SELECT sum(d.amt) FROM (SELECT t.amount AS amt FROM t) AS d",
       "SELECT sum(d.amt) FROM (SELECT t.amount AS amt FROM t) AS d HAVING sum(d.amt) > 100"},
      // Otherwise a hidden item is appended; an existing HAVING stays on the left.
      {"SELECT d.region, count(*) FROM (SELECT t.region FROM t) AS d GROUP BY d.region HAVING count(*) > 1",
       "SELECT d.region, count(*) FROM (SELECT t.region, t.amount AS # FROM t) AS d GROUP BY d.region "
       "HAVING count(*) > 1 AND sum(d.#) > 100"},
      // The argument in the derived table's names.
      {"SELECT count(*) FROM (SELECT x.region FROM t AS x) AS d",
       "SELECT count(*) FROM (SELECT x.region, x.amount AS __lumaret_filter_policy_0_x_amount FROM t AS x) AS d "
       "HAVING sum(d.__lumaret_filter_policy_0_x_amount) > 100"},
      // A column alias list renames the reused item; an appended item is named in the list too, and so are the
      // columns the list left to their own names before it.
      {"SELECT sum(d.y) FROM (SELECT x.region, x.amount FROM t AS x) AS d (r, y)",
       "SELECT sum(d.y) FROM (SELECT x.region, x.amount FROM t AS x) AS d(r, y) HAVING sum(d.y) > 100"},
      {"SELECT count(*) FROM (SELECT t.region FROM t) AS d (r)",
       "SELECT count(*) FROM (SELECT t.region, t.amount AS # FROM t) AS d(r, #) HAVING sum(d.#) > 100"},
      {"SELECT count(*) FROM (SELECT t.region, t.id AS \"Id\" FROM t) AS d (r)",
       "SELECT count(*) FROM (SELECT t.region, t.id AS \"Id\", t.amount AS # FROM t) AS d(r, \"Id\", #) "
       "HAVING sum(d.#) > 100"},
      {"WITH c (r) AS (SELECT t.region FROM t) SELECT count(*) FROM c",
       "WITH c(r) AS (SELECT t.region FROM t WHERE t.amount > 100) SELECT count(*) FROM (SELECT t.region, t.amount "
       "AS # FROM t) AS c(r, #) HAVING sum(c.#) > 100"},
      // A name another item shares is not reused.
      {"SELECT count(*) FROM (SELECT t.amount AS a, t.region AS a FROM t) AS d",
       "SELECT count(*) FROM (SELECT t.amount AS a, t.region AS a, t.amount AS # FROM t) AS d HAVING sum(d.#) > 100"},
      // The alias as written: one quoted name, never two. A derived table without alias: the column's own name.
      {"SELECT count(*) FROM (SELECT t.region FROM t) AS \"x.y\"",
       "SELECT count(*) FROM (SELECT t.region, t.amount AS # FROM t) AS \"x.y\" HAVING sum(\"x.y\".#) > 100"},
      {"SELECT count(*) FROM (SELECT t.region FROM t)",
       "SELECT count(*) FROM (SELECT t.region, t.amount AS # FROM t) HAVING sum(#) > 100"},
      // A derived table that groups hands its groups' values up to be merged, and leaves their check to the
      // groups above, each over all of its rows.
      {"SELECT sum(d.s) FROM (SELECT region, sum(amount) AS s FROM t GROUP BY region) AS d",
       "SELECT sum(d.s) FROM (SELECT region, sum(amount) AS s, sum(t.amount) AS __lumaret_filter_policy_0_sum_t_amount_ "
       "FROM t GROUP BY region) AS d HAVING sum(d.__lumaret_filter_policy_0_sum_t_amount_) > 100"},
      // Through a SELECT that groups again: only the last groups are checked.
      {"SELECT count(*) FROM (SELECT e.region, sum(e.s) AS s FROM (SELECT region, id, sum(amount) AS s FROM t "
       "GROUP BY region, id) AS e GROUP BY e.region) AS d",
       "SELECT count(*) FROM (SELECT e.region, sum(e.s) AS s, sum(e.__lumaret_filter_policy_0_sum_t_amount_) AS "
       "__lumaret_filter_policy_0_sum_e___lumaret_filter_policy_0_sum_t_amount__ FROM (SELECT region, id, sum(amount) "
       "AS s, sum(t.amount) AS __lumaret_filter_policy_0_sum_t_amount_ FROM t GROUP BY region, id) AS e GROUP BY "
       "e.region) AS d HAVING sum(d.__lumaret_filter_policy_0_sum_e___lumaret_filter_policy_0_sum_t_amount__) > 100"},
      // Through a derived table that does not group, and through both operands of a UNION ALL.
      // In front of a `*`, which could bring a column of the same name.
      {"SELECT count(*) FROM (SELECT * FROM (SELECT t.region FROM t) AS a) AS d",
       "SELECT count(*) FROM (SELECT a.# AS #, * FROM (SELECT t.region, t.amount AS # FROM t) AS a) AS d "
       "HAVING sum(d.#) > 100"},
      {"SELECT count(*) FROM (SELECT a.region FROM (SELECT t.region FROM t) AS a) AS d",
       "SELECT count(*) FROM (SELECT a.region, a.# AS # FROM (SELECT t.region, t.amount AS # FROM t) AS a) AS d "
       "HAVING sum(d.#) > 100"},
      // A table read twice: each read is checked, as in a self-join.
      {"SELECT count(*) FROM (SELECT a.region FROM t AS a JOIN t AS b ON a.id = b.id) AS d",
       "SELECT count(*) FROM (SELECT a.region, a.amount AS __lumaret_filter_policy_0_a_amount, b.amount AS "
       "__lumaret_filter_policy_0_b_amount FROM t AS a JOIN t AS b ON a.id = b.id) AS d HAVING "
       "sum(d.__lumaret_filter_policy_0_a_amount) > 100 AND sum(d.__lumaret_filter_policy_0_b_amount) > 100"},
      {"SELECT count(*) FROM (SELECT t.region FROM t UNION ALL SELECT u.region FROM u) AS d",
       "SELECT count(*) FROM (SELECT t.region, t.amount AS # FROM t UNION ALL SELECT u.region, NULL AS "
       "__lumaret_filter_policy_0_null FROM u) AS d HAVING sum(d.#) > 100"},
      // A SELECT that reads the table by name and through a derived table hands up both reads.
      {"SELECT count(*) FROM (SELECT t.id FROM t, (SELECT t.id AS k FROM t) AS e WHERE e.k = t.id) AS d",
       "SELECT count(*) FROM (SELECT t.id, t.amount AS #, e.# AS __lumaret_filter_policy_0_t_amount_2 FROM t, "
       "(SELECT t.id AS k, t.amount AS # FROM t) AS e WHERE e.k = t.id) AS d HAVING sum(d.#) > 100 AND "
       "sum(d.__lumaret_filter_policy_0_t_amount_2) > 100"},
      // Operands that do not read the table carry NULL, down through their own set operations; an operand that
      // is only `*` over a derived table returns its columns last.
      {"SELECT count(*) FROM (SELECT u.region FROM u UNION ALL (SELECT u.region FROM u UNION ALL SELECT * FROM "
       "(SELECT t.region FROM t) AS e)) AS d",
       "SELECT count(*) FROM (SELECT u.region, NULL AS __lumaret_filter_policy_0_null FROM u UNION ALL (SELECT "
       "u.region, NULL AS __lumaret_filter_policy_0_null FROM u UNION ALL SELECT * FROM (SELECT t.region, t.amount AS "
       "# FROM t) AS e)) AS d HAVING sum(d.__lumaret_filter_policy_0_null) > 100"},
      // A CTE whose rows a SELECT aggregates is read there as a derived table; its other readers keep it.
      {"WITH c AS (SELECT t.region FROM t) SELECT count(*) FROM c UNION ALL SELECT 1 FROM c",
       "WITH c AS (SELECT t.region FROM t WHERE t.amount > 100) SELECT count(*) FROM (SELECT t.region, t.amount AS # "
       "FROM t) AS c HAVING sum(c.#) > 100 UNION ALL SELECT 1 FROM c"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_with(SUM_POLICY, c.sql), with_hidden(c.expected)) << c.sql;
}

TEST(DerivedPropagation, EveryAggregateOfTheGroupCheckIsCarried) {
  const Case cases[] = {
      {"count(DISTINCT t.cust) >= 3",
       "SELECT count(*) FROM (SELECT t.cust AS c FROM t) AS d HAVING count(DISTINCT d.c) >= 3"},
      {"max(t.cust) <> 3", "SELECT count(*) FROM (SELECT t.cust AS c FROM t) AS d HAVING max(d.c) <> 3"},
      // count(*) counts a column that is never null on a row of the table.
      {"count(*) > 3",
       "SELECT count(*) FROM (SELECT t.cust AS c, 1 AS __lumaret_filter_policy_0_1 FROM t) AS d "
       "HAVING count(d.__lumaret_filter_policy_0_1) > 3"},
      {"coalesce(sum(t.cust), 0) BETWEEN 1 AND 5",
       "SELECT count(*) FROM (SELECT t.cust AS c FROM t) AS d HAVING coalesce(sum(d.c), 0) >= 1 AND "
       "coalesce(sum(d.c), 0) <= 5"},
      {"avg(t.cust) > 2",
       "SELECT count(*) FROM (SELECT t.cust AS c FROM t) AS d HAVING sum(d.c) / count(d.c) > 2"},
      // The row part is checked on the rows of the derived table, the group part on the outer groups.
      {"sum(t.cust) > 2 AND t.cust > 0",
       "SELECT count(*) FROM (SELECT t.cust AS c FROM t WHERE t.cust > 0) AS d HAVING sum(d.c) > 2"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rewrite_with({policy({"t"}, c.sql)}, "SELECT count(*) FROM (SELECT t.cust AS c FROM t) AS d"), c.expected)
        << c.sql;
  // Groups hand up values that can be merged: counts are summed.
  EXPECT_EQ(rewrite_with({policy({"t"}, "count(*) >= 2")},
                         "SELECT max(d.n) FROM (SELECT t.cust, count(*) AS n FROM t GROUP BY t.cust) AS d"),
            "SELECT max(d.n) FROM (SELECT t.cust, count(*) AS n, count(*) AS __lumaret_filter_policy_0_count___ FROM t "
            "GROUP BY t.cust) AS d HAVING coalesce(sum(d.__lumaret_filter_policy_0_count___), 0) >= 2");
}

TEST(DerivedPropagation, RowsThatCannotBeFollowedAreRefused) {
  const std::string refused = "error unsupported_statement: unsupported query form: an aggregate policy on t cannot be "
                              "checked where its rows are aggregated: they reach that SELECT through ";
  const Case cases[] = {
      {"SELECT count(*) FROM (SELECT DISTINCT * FROM t) AS d", "a SELECT DISTINCT"},
      {"SELECT count(*) FROM (SELECT t.amount FROM t LIMIT 5) AS d", "a query with LIMIT, OFFSET or FETCH"},
      {"SELECT *, count(*) FROM (SELECT t.region FROM t) AS d GROUP BY ALL",
       "a SELECT whose * would return the columns that carry them"},
      {"SELECT count(*) FROM (SELECT t.region FROM t INTERSECT ALL SELECT u.region FROM u) AS d",
       "a set operation other than UNION ALL"},
      {"SELECT count(*) FROM (SELECT a.id FROM t AS a UNION ALL SELECT b.id FROM t AS b JOIN t AS c ON b.id = c.id) "
       "AS d",
       "a UNION ALL whose operands carry them differently"},
      {"SELECT count(*) FROM (SELECT t.region, sum(t.amount) OVER () FROM t) AS d", "a SELECT with window functions"},
      {"SELECT max(d.n) FROM (SELECT t.cust, count(DISTINCT t.amount) AS n FROM t GROUP BY t.cust) AS d",
       "groups whose count(DISTINCT t.amount) cannot be merged"},
      // A column the list leaves to its own name, which it has none of: the list cannot name the hidden one.
      {"SELECT count(*) FROM (SELECT t.region, lower(t.region) FROM t) AS d (r)",
       "a derived table whose column alias list cannot name each of its columns"},
      {"SELECT count(*) FROM (SELECT t.cust, sum(count(*)) OVER () AS n FROM t GROUP BY t.cust) AS d",
       "a SELECT that groups them and computes windows over its groups"},
  };
  std::vector<PolicyIr> policies = SUM_POLICY;
  policies.push_back(policy({"t"}, "count(DISTINCT t.amount) > 1"));
  for (const Case& c : cases) EXPECT_EQ(rewrite_with(policies, c.sql), refused + c.expected) << c.sql;
}

TEST(DerivedPropagation, PoliciesLeftToTheDerivedTable) {
  PolicyIr kill = policy({"t"}, "sum(t.amount) > 100", Resolution::kill());
  PolicyIr sink = policy({"t"}, "sum(t.amount) > 100");
  sink.sink = "z";
  // Nothing above aggregates the rows: each row is checked as a group of one.
  EXPECT_EQ(rewrite_with(SUM_POLICY, "SELECT d.amt FROM (SELECT t.amount AS amt FROM t) AS d"),
            "SELECT d.amt FROM (SELECT t.amount AS amt FROM t WHERE t.amount > 100) AS d");
  EXPECT_EQ(rewrite_with({policy({"t"}, "t.amount > 5")}, "SELECT count(*) FROM (SELECT t.region FROM t) AS d"),
            "SELECT count(*) FROM (SELECT t.region FROM t WHERE t.amount > 5) AS d");
  EXPECT_EQ(rewrite_with({sink}, "SELECT count(*) FROM (SELECT t.region FROM t) AS d"),
            "SELECT count(*) FROM (SELECT t.region FROM t) AS d");
  // A KILL policy is checked on the groups too, in the HAVING of the aggregating SELECT.
  EXPECT_EQ(rewrite_with({kill}, "SELECT count(*) FROM (SELECT t.region FROM t) AS d"),
            with_hidden("SELECT count(*) FROM (SELECT t.region, t.amount AS # FROM t) AS d HAVING CASE WHEN "
                        "(sum(d.#) > 100) IS NOT TRUE THEN lumaret_kill() ELSE true END"));
}

// Every place where the table's rows reach the aggregating SELECT gets its own check; every other scope
// enforces the policy as usual.
TEST(DerivedPropagation, EveryOtherScopeStillEnforcesThePolicy) {
  const Case cases[] = {
      {"SELECT count(*) FROM (SELECT t.region FROM t) AS d UNION ALL SELECT count(*) FROM t",
       "SELECT count(*) FROM (SELECT t.region, t.amount AS # FROM t) AS d HAVING sum(d.#) > 100 UNION ALL "
       "SELECT count(*) FROM t HAVING sum(t.amount) > 100"},
      {"SELECT count(*) FROM (SELECT t.region FROM t WHERE t.id IN (SELECT id FROM t)) AS d",
       "SELECT count(*) FROM (SELECT t.region, t.amount AS # FROM t WHERE t.id IN (SELECT id FROM t WHERE t.amount > "
       "100)) AS d HAVING sum(d.#) > 100"},
      {"SELECT count(*) FROM (SELECT t.region FROM t) AS d, (SELECT t.id FROM t) AS e",
       "SELECT count(*) FROM (SELECT t.region, t.amount AS # FROM t) AS d, (SELECT t.id, t.amount AS # FROM t) AS e "
       "HAVING sum(d.#) > 100 AND sum(e.#) > 100"},
      {"SELECT count(*) FROM t, (SELECT t.amount FROM t) AS d",
       "SELECT count(*) FROM t, (SELECT t.amount FROM t) AS d HAVING sum(t.amount) > 100 AND sum(d.amount) > 100"},
      {"SELECT count(*) FROM (SELECT t.amount FROM t) AS in_subquery",
       "SELECT count(*) FROM (SELECT t.amount FROM t) AS in_subquery HAVING sum(in_subquery.amount) > 100"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_with(SUM_POLICY, c.sql), with_hidden(c.expected)) << c.sql;
}

TEST(DerivedPropagation, HiddenColumnNames) {
  EXPECT_EQ(rewriter::hidden_policy_column_name(3, "t.amount"), "__lumaret_filter_policy_3_t_amount");
  EXPECT_EQ(rewriter::hidden_policy_column_name(0, "x * (y - 1)"), "__lumaret_filter_policy_0_x____y___1_");
  EXPECT_EQ(rewriter::hidden_policy_column_name(0, "\"T\".\"Amt\""), "__lumaret_filter_policy_0_T_Amt");
  EXPECT_EQ(rewriter::hidden_policy_column_name(0, "lower(t.name)"), "__lumaret_filter_policy_0_lower_t_name_");
  EXPECT_EQ(rewriter::hidden_policy_column_name(1, "'é;' || x"), "__lumaret_filter_policy_1___x");
}

TEST(PolicyComparison, SplitsTheConstraint) {
  PolicyStore store;
  std::size_t gt = testing::add(store, policy({"t"}, "sum(t.x) > 10"));
  std::size_t ne = testing::add(store, policy({"t"}, "sum(t.x) <> 10"));
  EXPECT_EQ(rewriter::extract_policy_comparison_for_policy(store, gt, "sum(t.x) > 10", nullptr),
            (rewriter::PolicyComparison{"sum(t.x)", "10", ">"}));
  EXPECT_EQ(rewriter::extract_policy_comparison_for_policy(store, ne, "sum(t.x) <> 10", nullptr)->op, "!=");
  // Not in the store: the text is parsed.
  EXPECT_EQ(rewriter::extract_policy_comparison_for_policy(store, 99, "min(t.x) <= 2 * 3", nullptr),
            (rewriter::PolicyComparison{"min(t.x)", "2 * 3", "<="}));
  EXPECT_EQ(rewriter::extract_policy_comparison_for_policy(store, 99, "sum(t.x) AND true", nullptr).error().to_string(),
            "unsupported query form: partial-push policy constraint uses unsupported comparison operator");
  EXPECT_EQ(rewriter::extract_policy_comparison_for_policy(store, 99, "t.x IS NULL", nullptr).error().to_string(),
            "unsupported query form: partial-push policy constraint must be a comparison");
}

}  // namespace
}  // namespace lumaret
