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
      // A column alias list renames the reused item; an appended item lies beyond the list.
      {"SELECT sum(d.y) FROM (SELECT x.region, x.amount FROM t AS x) AS d (r, y)",
       "SELECT sum(d.y) FROM (SELECT x.region, x.amount FROM t AS x) AS d(r, y) HAVING sum(d.y) > 100"},
      {"SELECT count(*) FROM (SELECT t.region FROM t) AS d (r)",
       "SELECT count(*) FROM (SELECT t.region, t.amount AS # FROM t) AS d(r) HAVING sum(d.#) > 100"},
      // A name another item shares is not reused.
      {"SELECT count(*) FROM (SELECT t.amount AS a, t.region AS a FROM t) AS d",
       "SELECT count(*) FROM (SELECT t.amount AS a, t.region AS a, t.amount AS # FROM t) AS d HAVING sum(d.#) > 100"},
      // The alias as written: one quoted name, never two.
      {"SELECT count(*) FROM (SELECT t.region FROM t) AS \"x.y\"",
       "SELECT count(*) FROM (SELECT t.region, t.amount AS # FROM t) AS \"x.y\" HAVING sum(\"x.y\".#) > 100"},
      // A grouping derived table that the policy would have to be carried out of is refused.
      {"SELECT sum(d.s) FROM (SELECT region, sum(amount) AS s FROM t GROUP BY region) AS d",
       "error unsupported_statement: unsupported query form: aggregate policies on tables read through a derived "
       "table are not supported yet"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_with(SUM_POLICY, c.sql), with_hidden(c.expected)) << c.sql;
}

TEST(DerivedPropagation, ComparisonAndCallAsThePolicyWritesThem) {
  const Case cases[] = {
      {"count(DISTINCT t.cust) >= 3",
       "SELECT count(*) FROM (SELECT t.cust AS c FROM t) AS d HAVING count(DISTINCT d.c) >= 3"},
      {"max(t.cust) <> 3", "SELECT count(*) FROM (SELECT t.cust AS c FROM t) AS d HAVING max(d.c) <> 3"},
      {"count(*) > 3", "error unsupported_statement: unsupported query form: policy aggregate is missing an argument"},
      {"sum(t.cust) + 1", "error unsupported_statement: unsupported query form: partial-push policy constraint uses "
                          "unsupported comparison operator"},
      {"sum(t.cust) BETWEEN 1 AND 5",
       "error unsupported_statement: unsupported query form: derived policy propagation requires a comparison "
       "constraint"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rewrite_with({policy({"t"}, c.sql)}, "SELECT count(*) FROM (SELECT t.cust AS c FROM t) AS d"), c.expected)
        << c.sql;
}

TEST(DerivedPropagation, PoliciesLeftToTheDerivedTable) {
  PolicyIr kill = policy({"t"}, "sum(t.amount) > 100", Resolution::kill());
  PolicyIr sink = policy({"t"}, "sum(t.amount) > 100");
  sink.sink = "z";
  const Case cases[] = {
      {"SELECT d.amt FROM (SELECT t.amount AS amt FROM t) AS d",
       "SELECT d.amt FROM (SELECT t.amount AS amt FROM t WHERE t.amount > 100) AS d"},
      {"SELECT count(*) FROM (SELECT t.amount FROM t) AS in_subquery",
       "SELECT count(*) FROM (SELECT t.amount FROM t WHERE t.amount > 100) AS in_subquery"},
      {"SELECT count(*) FROM (SELECT DISTINCT t.amount FROM t) AS d",
       "SELECT count(*) FROM (SELECT DISTINCT t.amount FROM t WHERE t.amount > 100) AS d"},
      {"SELECT count(*) FROM (SELECT t.amount FROM t LIMIT 5) AS d",
       "SELECT count(*) FROM (WITH __lumaret_limited AS (SELECT t.amount FROM t LIMIT 5) SELECT amount FROM "
       "__lumaret_limited WHERE amount > 100) AS d"},
      // The source is also read directly by the outer SELECT.
      {"SELECT count(*) FROM t, (SELECT t.amount FROM t) AS d",
       "SELECT count(*) FROM t, (SELECT t.amount FROM t WHERE t.amount > 100) AS d HAVING sum(t.amount) > 100"},
      // An appended item would come back through the outer wildcard.
      {"SELECT *, count(*) FROM (SELECT t.region FROM t) AS d GROUP BY ALL",
       "SELECT *, count(*) FROM (SELECT t.region FROM t WHERE t.amount > 100) AS d GROUP BY ALL"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_with(SUM_POLICY, c.sql), c.expected) << c.sql;
  EXPECT_EQ(rewrite_with({policy({"t"}, "t.amount > 5")}, "SELECT count(*) FROM (SELECT t.region FROM t) AS d"),
            "SELECT count(*) FROM (SELECT t.region FROM t WHERE t.amount > 5) AS d");
  EXPECT_EQ(rewrite_with({sink}, "SELECT count(*) FROM (SELECT t.region FROM t) AS d"),
            "SELECT count(*) FROM (SELECT t.region FROM t) AS d");
  EXPECT_EQ(rewrite_with({kill}, "SELECT count(*) FROM (SELECT t.region FROM t) AS d"),
            "SELECT count(*) FROM (SELECT * FROM (WITH t1 AS (SELECT t.region, t.amount > 100 AS __lumaret_policy_pass "
            "FROM t) SELECT t1.region FROM t1 WHERE t1.__lumaret_policy_pass OR CASE WHEN t1.__lumaret_policy_pass "
            "THEN true ELSE lumaret_kill() END) AS __lumaret_kill) AS d");
}

// Only the derived table's own scope leaves the policy to the outer HAVING.
TEST(DerivedPropagation, EveryOtherScopeStillEnforcesThePolicy) {
  const Case cases[] = {
      {"SELECT count(*) FROM (SELECT t.region FROM t) AS d UNION ALL SELECT count(*) FROM t",
       "SELECT count(*) FROM (SELECT t.region, t.amount AS # FROM t) AS d HAVING sum(d.#) > 100 UNION ALL "
       "SELECT count(*) FROM t HAVING sum(t.amount) > 100"},
      {"SELECT count(*) FROM (SELECT t.region FROM t WHERE t.id IN (SELECT id FROM t)) AS d",
       "SELECT count(*) FROM (SELECT t.region, t.amount AS # FROM t WHERE t.id IN (SELECT id FROM t WHERE t.amount > "
       "100)) AS d HAVING sum(d.#) > 100"},
      {"WITH c AS (SELECT * FROM t) SELECT count(*) FROM (SELECT t.region FROM t) AS d, c",
       "WITH c AS (SELECT * FROM t WHERE t.amount > 100) SELECT count(*) FROM (SELECT t.region, t.amount AS # FROM t) "
       "AS d, c HAVING sum(d.#) > 100"},
      // A second derived table on the same table enforces the policy in its own scope.
      {"SELECT count(*) FROM (SELECT t.region FROM t) AS d, (SELECT t.id FROM t) AS e",
       "SELECT count(*) FROM (SELECT t.region, t.amount AS # FROM t) AS d, (SELECT t.id FROM t WHERE t.amount > 100) "
       "AS e HAVING sum(d.#) > 100"},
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
