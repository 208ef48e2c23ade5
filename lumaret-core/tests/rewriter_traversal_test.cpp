// Whole statements through the engine: the printed SQL of REMOVE enforcement, and the statements refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_fixtures.hpp"
#include "rewrite_fixtures.hpp"
#include "rewriter/rewriter.hpp"

namespace lumaret {
namespace {

using testing::policy;
using testing::rewrite_with;
using Case = testing::RewriteCase;

const std::vector<PolicyIr> ROW_POLICY = {policy({"t"}, "t.x > 5")};

TEST(Traversal, RowLevelPolicyOnEveryOccurrence) {
  const Case cases[] = {
      {"SELECT * FROM t", "SELECT * FROM t WHERE t.x > 5"},
      {"SELECT a.id FROM T AS a", "SELECT a.id FROM T AS a WHERE a.x > 5"},
      // A self-join: each occurrence under its own name, the unaliased one by the table's name.
      {"SELECT * FROM t JOIN t AS t2 ON t.id = t2.id", "SELECT * FROM t JOIN t AS t2 ON t.id = t2.id AND t2.x > 5 WHERE t.x > 5"},
      {"SELECT * FROM t AS a, t AS b", "SELECT * FROM t AS a, t AS b WHERE a.x > 5 AND b.x > 5"},
      // Outer joins: the NULL-extended side filtered before the join, the preserved side in WHERE.
      {"SELECT * FROM u LEFT JOIN t ON u.id = t.id", "SELECT * FROM u LEFT JOIN t ON u.id = t.id AND t.x > 5"},
      {"SELECT * FROM t LEFT JOIN u ON u.id = t.id", "SELECT * FROM t LEFT JOIN u ON u.id = t.id WHERE t.x > 5"},
      {"SELECT * FROM t RIGHT JOIN u ON u.id = t.id", "SELECT * FROM t RIGHT JOIN u ON u.id = t.id AND t.x > 5"},
      {"SELECT * FROM u LEFT JOIN t USING (id)", "SELECT * FROM u LEFT JOIN (SELECT * FROM t WHERE t.x > 5) AS t USING (id)"},
      {"SELECT * FROM u FULL JOIN t AS a ON u.id = a.id",
       "SELECT * FROM u FULL JOIN (SELECT * FROM t WHERE t.x > 5) AS a ON u.id = a.id"},
      {"SELECT * FROM u ANTI JOIN t ON u.id = t.id", "SELECT * FROM u ANTI JOIN (SELECT * FROM t WHERE t.x > 5) AS t ON u.id = t.id"},
      {"SELECT * FROM (u JOIN t ON u.id = t.id)", "SELECT * FROM (u JOIN (SELECT * FROM t WHERE t.x > 5) AS t ON u.id = t.id)"},
      // A row-level filter of an aggregating scope removes rows before they are grouped.
      {"SELECT grp, count(*) FROM t GROUP BY grp", "SELECT grp, count(*) FROM t WHERE t.x > 5 GROUP BY grp"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_with(ROW_POLICY, c.sql), c.expected) << c.sql;
}

TEST(Traversal, SubqueriesInEveryPosition) {
  const Case cases[] = {
      {"SELECT CASE WHEN (SELECT count(*) FROM t) > 0 THEN 1 END",
       "SELECT CASE WHEN (SELECT count(*) FROM t WHERE t.x > 5) > 0 THEN 1 END"},
      {"SELECT * FROM u JOIN v ON u.id = v.id AND EXISTS (SELECT 1 FROM t)",
       "SELECT * FROM u JOIN v ON u.id = v.id AND EXISTS (SELECT 1 FROM t WHERE t.x > 5)"},
      {"SELECT id FROM u ORDER BY (SELECT max(x) FROM t)", "SELECT id FROM u ORDER BY (SELECT max(x) FROM t WHERE t.x > 5)"},
      {"SELECT id FROM u GROUP BY id HAVING count(*) > (SELECT count(*) FROM t)",
       "SELECT id FROM u GROUP BY id HAVING count(*) > (SELECT count(*) FROM t WHERE t.x > 5)"},
      {"SELECT coalesce((SELECT max(x) FROM t), 0)", "SELECT coalesce((SELECT max(x) FROM t WHERE t.x > 5), 0)"},
      {"SELECT count(*) FILTER (WHERE id IN (SELECT id FROM t)) FROM u",
       "SELECT count(*) FILTER (WHERE id IN (SELECT id FROM t WHERE t.x > 5)) FROM u"},
      {"VALUES ((SELECT max(x) FROM t))", "VALUES ((SELECT max(x) FROM t WHERE t.x > 5))"},
      {"WITH c AS (SELECT * FROM t) SELECT * FROM c", "WITH c AS (SELECT * FROM t WHERE t.x > 5) SELECT * FROM c"},
      {"TABLE t", "SELECT * FROM t WHERE t.x > 5"},
      // Derived tables are rewritten whatever their alias.
      {"SELECT * FROM (SELECT * FROM t) AS exists_subquery",
       "SELECT * FROM (SELECT * FROM t WHERE t.x > 5) AS exists_subquery"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_with(ROW_POLICY, c.sql), c.expected) << c.sql;
}

TEST(Traversal, AggregateAndMultiSourcePolicies) {
  std::vector<PolicyIr> policies = {policy({"orders"}, "sum(orders.amount) < 1000"),
                                    policy({"a", "b"}, "a.x + b.y > 0")};
  policies[0].source_aliases = {{"o", "orders"}};
  policies[0].constraint = "sum(o.amount) < 1000";
  const Case cases[] = {
      {"SELECT region, sum(amount) FROM orders GROUP BY region",
       "SELECT region, sum(amount) FROM orders GROUP BY region HAVING sum(orders.amount) < 1000"},
      {"SELECT * FROM orders AS x", "SELECT * FROM orders AS x WHERE x.amount < 1000"},
      // Pushed in its row-level form into the ON condition of an inner-join chain.
      {"SELECT * FROM a JOIN b ON a.id = b.id", "SELECT * FROM a JOIN b ON a.id = b.id AND a.x + b.y > 0"},
      // A source read twice: every combination of its occurrences is constrained.
      {"SELECT * FROM a JOIN b ON a.id = b.id JOIN a AS a2 ON a2.id = b.id",
       "SELECT * FROM a JOIN b ON a.id = b.id JOIN a AS a2 ON a2.id = b.id WHERE a.x + b.y > 0 AND a2.x + b.y > 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_with(policies, c.sql), c.expected) << c.sql;
}

// An aggregating constraint is checked over the groups a SELECT forms, however its joins are written, and
// over the windows its values are computed from; a row of a SELECT that does not group is a group of one.
TEST(Traversal, AggregatingConstraintsWhereTheRowsAreAggregated) {
  const std::vector<PolicyIr> sum = {policy({"o"}, "sum(o.x) < 10")};
  const std::vector<PolicyIr> count = {policy({"o"}, "count(*) >= 2")};
  const std::vector<PolicyIr> mixed = {policy({"o"}, "sum(o.x) > 5 AND o.x > 1")};
  const testing::PolicyCase cases[] = {
      {sum, "SELECT o.g, sum(o.x) FROM o JOIN c ON c.id = o.c GROUP BY o.g",
       "SELECT o.g, sum(o.x) FROM o JOIN c ON c.id = o.c GROUP BY o.g HAVING sum(o.x) < 10"},
      {count, "SELECT o.g FROM c LEFT JOIN o ON c.id = o.c GROUP BY o.g",
       "SELECT o.g FROM c LEFT JOIN o ON c.id = o.c GROUP BY o.g HAVING count(*) >= 2"},
      {sum, "SELECT a.g FROM o AS a JOIN o AS b ON a.id = b.id GROUP BY a.g",
       "SELECT a.g FROM o AS a JOIN o AS b ON a.id = b.id GROUP BY a.g HAVING sum(a.x) < 10 AND sum(b.x) < 10"},
      // A table that a SEMI or ANTI join only tests is read row by row.
      {count, "SELECT c.g, count(*) FROM c SEMI JOIN o ON c.id = o.c GROUP BY c.g",
       "SELECT c.g, count(*) FROM c SEMI JOIN o ON c.id = o.c AND 1 >= 2 GROUP BY c.g"},
      // The row part before grouping, the aggregate part per group.
      {mixed, "SELECT o.g, count(*) FROM o GROUP BY o.g",
       "SELECT o.g, count(*) FROM o WHERE o.x > 1 GROUP BY o.g HAVING sum(o.x) > 5"},
      {mixed, "SELECT o.id FROM o", "SELECT o.id FROM o WHERE o.x > 5 AND o.x > 1"},
      // Windows: their values are checked over the same windows, after they are computed.
      {sum, "SELECT DISTINCT o.g, sum(o.x) OVER (PARTITION BY o.g) FROM o",
       "SELECT DISTINCT o.g, sum(o.x) OVER (PARTITION BY o.g) FROM o QUALIFY sum(o.x) OVER (PARTITION BY o.g) < 10"},
      {sum, "SELECT o.id, sum(o.x) OVER (ORDER BY o.id) FROM o",
       "SELECT o.id, sum(o.x) OVER (ORDER BY o.id) FROM o QUALIFY o.x < 10 AND sum(o.x) OVER (ORDER BY o.id) < 10"},
      {count, "SELECT o.g, sum(count(*)) OVER () FROM o GROUP BY o.g",
       "SELECT o.g, sum(count(*)) OVER () FROM o GROUP BY o.g HAVING count(*) >= 2 QUALIFY coalesce(sum(count(*)) "
       "OVER (), 0) >= 2"},
      {sum, "SELECT o.id, row_number() OVER (ORDER BY o.id) FROM o",
       "SELECT o.id, row_number() OVER (ORDER BY o.id) FROM o WHERE o.x < 10"},
      {sum, "SELECT o.id, row_number() OVER (), sum(o.x) OVER () FROM o",
       "error unsupported_statement: unsupported query form: an aggregating policy in a SELECT with window "
       "aggregates and other window functions is not supported yet: policy 'sum(o.x) < 10' on o (ON FAIL REMOVE)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
}

TEST(Traversal, StatementsThatCannotBeEnforcedAreRefused) {
  std::vector<PolicyIr> policies = {policy({"t"}, "t.x > 5"), policy({"a", "b"}, "a.x + b.y > 0"),
                                    policy({"orders"}, "sum(orders.amount) < 1000")};
  const Case cases[] = {
      {"SELECT * FROM a WHERE EXISTS (SELECT 1 FROM b)",
       "error unsupported_statement: unsupported query form: no single SELECT scope reads all sources of the policy "
       "on a, b"},
      {"SELECT sum(d.s) FROM (SELECT DISTINCT ON (region) region, amount AS s FROM orders) AS d",
       "error unsupported_statement: unsupported query form: an aggregate policy on orders cannot be checked where "
       "its rows are aggregated: they reach that SELECT through a SELECT DISTINCT"},
      {"SELECT x FROM a UNION SELECT y FROM b",
       "error unsupported_policy_combination: unsupported query form: policy over (a, b) cannot be split between the "
       "operands of a set operation"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_with(policies, c.sql), c.expected) << c.sql;

  PolicyIr udf = policy({"t"}, "t.x > 5");
  udf.on_fail = Resolution::udf("f");
  // The tuple wrap hands the function every column it returns.
  EXPECT_EQ(rewrite_with({udf}, "SELECT * FROM t"),
            "error unsupported_statement: unsupported query form: UDF resolution 'f' does not support wildcard "
            "projection items that the catalog cannot expand: the wrapping SELECT names each column it returns, and "
            "no synced catalog lists the columns of the wildcard's tables");
}

TEST(Traversal, InsertSourceAndSinkPolicies) {
  PolicyIr sink = policy({"t"}, "_OUTPUT_.total < 100");
  sink.sink = "z";
  std::vector<PolicyIr> policies = {policy({"t"}, "t.x > 5"), sink};
  EXPECT_EQ(rewrite_with(policies, "INSERT INTO z (id, total) SELECT t.id, t.x * 2 AS total FROM t"),
            "INSERT INTO z (id, total) SELECT t.id, t.x * 2 AS total FROM t WHERE t.x > 5 AND t.x * 2 < 100");
  // Written to another table, the sink policy does not apply.
  EXPECT_EQ(rewrite_with(policies, "INSERT INTO w SELECT t.id FROM t"), "INSERT INTO w SELECT t.id FROM t WHERE t.x > 5");
}

TEST(Traversal, SummaryCountsPushedPoliciesPerOccurrence) {
  LumaretRewriter engine;
  ASSERT_TRUE(engine.register_policy(policy({"t"}, "t.x > 5")).has_value());
  auto counts = [&](const std::string& sql) {
    EXPECT_TRUE(engine.rewrite(sql).has_value()) << sql;
    ScopePlanDiagnostics d = engine.last_statement_rewrite_summary().aggregate();
    return std::vector<std::uint64_t>{d.candidate_policies, d.applicable_policies, d.skipped_pushdown,
                                      d.emitted_policy_actions};
  };
  EXPECT_EQ(counts("SELECT * FROM t"), (std::vector<std::uint64_t>{1, 1, 0, 1}));
  // Both occurrences of t got a filter: pushed, not applied again at the scope level.
  EXPECT_EQ(counts("SELECT * FROM t JOIN t AS t2 ON t.id = t2.id"), (std::vector<std::uint64_t>{1, 0, 1, 0}));
  // Only the NULL-extended occurrence got one: the other is constrained at the scope level.
  EXPECT_EQ(counts("SELECT * FROM t LEFT JOIN t AS t2 ON t.id = t2.id"), (std::vector<std::uint64_t>{1, 1, 0, 1}));
}

}  // namespace
}  // namespace lumaret
