/*
 * Runs LumaretPlanner on lowered SQL with DuckDB's built-in aggregates. It checks the ranked
 * candidate strategies and their scores, the chosen plan's reasons, skipped strategies and
 * rewritten SQL, the scope facts read from the statement, and which policies apply. Candidates are
 * listed by ascending score and the first is chosen; equal scores keep the order in which the
 * strategies were considered. The chosen plan's JSON form is checked for key order and for a null
 * error.
 */
#include "planner.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_fixtures.hpp"
#include "rewrite_fixtures.hpp"

namespace lumaret {
namespace {

using testing::policy;

QueryIr lowered(const std::string& sql) {
  auto ir = parse_query_to_ir(sql);
  EXPECT_TRUE(ir.has_value()) << sql;
  // A failed parse is recorded and a default QueryIr is planned instead, so the test carries on.
  return ir.value_or(QueryIr{});
}

PlanQueryResult plan(const std::string& sql, const std::vector<PolicyIr>& policies) {
  // Every plan here uses the DuckDB built-in aggregate registry.
  return LumaretPlanner::plan_query_with_registry(lowered(sql), policies,
                                                  AggregateRegistry::builtins(SqlDialect::DuckDb));
}

// "Strategy score" per candidate, in ranked order.
std::vector<std::string> ranking(const std::vector<CandidatePlan>& candidates) {
  std::vector<std::string> out;
  // Each candidate prints as its strategy name and score, for example "FullPush 5".
  for (const CandidatePlan& c : candidates) out.push_back(fmt::format("{} {}", rewrite_strategy_name(c.strategy), c.score));
  return out;
}

PolicyIr sink_policy(std::string sink, std::vector<std::string> sources, std::vector<std::string> required) {
  // The constraint 1 = 1 holds for every row, so these tests turn on the sink and required sources
  // rather than on the constraint.
  PolicyIr p = policy(std::move(sources), "1 = 1");
  p.sink = std::move(sink);
  p.required_sources = std::move(required);
  return p;
}

TEST(Planner, NoPoliciesFallsBackAndLeavesTheSqlAsItIs) {
  const std::string sql = "SELECT id FROM orders";
  PlanQueryResult result = plan(sql, {});
  // With no policies only the fallback is ranked, at score 0, and the SQL passes through unchanged
  // with no error.
  EXPECT_EQ(ranking(result.candidates), std::vector<std::string>{"StableOutputFallback 0"});
  EXPECT_EQ(result.candidates[0].reasons, std::vector<std::string>{"No applicable policies"});
  EXPECT_EQ(result.chosen.strategy, RewriteStrategy::StableOutputFallback);
  EXPECT_EQ(result.chosen.rewritten_sql, sql);
  EXPECT_FALSE(result.chosen.rewrite_error);
  EXPECT_TRUE(result.chosen.skipped_strategies.empty());
}

TEST(Planner, PlainSelectWithDistributiveConstraint) {
  const std::vector<PolicyIr> policies{policy({"orders"}, "orders.amount > orders.floor")};
  const std::string sql = "SELECT amount FROM orders";
  PlanQueryResult result = plan(sql, policies);
  // Two columns are propagated, amount and floor, the two the constraint reads.
  EXPECT_EQ(result.scope.propagated_column_count, 2u);
  // Lower scores rank first, so FullPush at 5 is chosen over RootFilter at 22 and the fallback at
  // 100.
  EXPECT_EQ(ranking(result.candidates),
            (std::vector<std::string>{"FullPush 5", "RootFilter 22", "StableOutputFallback 100"}));
  EXPECT_EQ(result.candidates[0].applied_policies, std::vector<std::string>{"tvr"});
  EXPECT_EQ(result.chosen.strategy_reasons,
            std::vector<std::string>{"Policy aggregates are semiring; predicates can be pushed inline during query execution"});
  // Each candidate not chosen is listed as its name and its reason, in ranked order.
  EXPECT_EQ(result.chosen.skipped_strategies,
            (std::vector<std::string>{"RootFilter: Root-local filtering preserves original query shape",
                                      "StableOutputFallback: Stable-output fallback when no rewrite strategy applies"}));
  EXPECT_EQ(result.applicable_policies, policies);
  // The chosen plan carries the SQL of the real rewrite.
  EXPECT_EQ(result.chosen.rewritten_sql, testing::rewrite_with(policies, sql));
  EXPECT_NE(result.chosen.rewritten_sql, sql);
}

TEST(Planner, NonDistributiveAggregateChoosesPartialPush) {
  PlanQueryResult result = plan("SELECT amount FROM orders", {policy({"orders"}, "median(orders.amount) > 5")});
  ASSERT_FALSE(result.candidates.empty());
  // median is not distributive, so PartialPush is chosen and its reason names the aggregate call.
  EXPECT_EQ(result.chosen.strategy, RewriteStrategy::PartialPush);
  EXPECT_EQ(result.chosen.strategy_reasons,
            std::vector<std::string>{"Policy uses non-distributive aggregate(s): median(orders.amount)"});
}

TEST(Planner, RawTextShape) {
  struct Case {
    const char* sql;
    bool join, outer, set_operation, non_monotonic, projection;
  };
  // Shape is read from the raw text. A full join counts as non-monotonic while a left outer join
  // does not, EXCEPT does while UNION ALL does not, and a column named joined is not a join.
  const Case cases[] = {
      {"select * from a full join b on a.id = b.id", true, true, false, true, false},
      {"SELECT *\n\tFROM a LEFT\n  OUTER JOIN b ON a.id = b.id", true, true, false, false, false},
      {"with t as (select 1 as x) select x from t", false, false, false, false, false},
      {"WITH t AS (SELECT 1 AS x) SELECT x FROM t", false, false, false, false, true},
      {"SELECT * FROM (SELECT id FROM a) s", false, false, false, false, true},
      {"SELECT id FROM a except SELECT id FROM b", false, false, true, true, false},
      {"SELECT id FROM a UNION ALL SELECT id FROM b", false, false, true, false, false},
      {"SELECT joined FROM a", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    ScopeInfo scope = plan(c.sql, {}).scope;
    EXPECT_EQ(scope.has_join, c.join) << c.sql;
    EXPECT_EQ(scope.has_outer_join, c.outer) << c.sql;
    EXPECT_EQ(scope.has_set_operation, c.set_operation) << c.sql;
    EXPECT_EQ(scope.has_non_monotonic_operation, c.non_monotonic) << c.sql;
    // Source-set annotations are required exactly when the statement has an outer join, a set
    // operation or a non-monotonic construct.
    EXPECT_EQ(scope.requires_source_set_annotations, c.outer || c.set_operation || c.non_monotonic) << c.sql;
    EXPECT_EQ(scope.requires_projection_propagation, c.projection) << c.sql;
  }
}

TEST(Planner, VisibleTablesAndSink) {
  struct Case {
    const char* sql;
    std::vector<std::string> visible;
    bool sink;
  };
  // For INSERT the source alias is listed before the target. Only INSERT and UPDATE map a sink,
  // and each such plan carries one finalize metadata entry.
  const Case cases[] = {
      {"SELECT * FROM orders o JOIN users ON o.uid = users.id", {"o", "users"}, false},
      {"INSERT INTO archive SELECT * FROM orders AS o", {"o", "archive"}, true},
      {"UPDATE orders AS o SET amount = 0 FROM users WHERE o.uid = users.id", {"o", "users"}, true},
      {"DELETE FROM orders", {}, false},
  };
  for (const Case& c : cases) {
    PlanQueryResult result = plan(c.sql, {});
    EXPECT_EQ(result.scope.visible_tables, c.visible) << c.sql;
    EXPECT_EQ(result.scope.has_sink_mapping, c.sink) << c.sql;
    EXPECT_EQ(result.chosen.finalize_metadata.size(), c.sink ? 1u : 0u) << c.sql;
  }
}

TEST(Planner, Applicability) {
  struct Case {
    const char* sql;
    PolicyIr policy;
    bool applies;
  };
  // A quoted Orders under an alias still matches orders, and every source of a policy must be
  // read. A policy with no sources applies even to SELECT 1. The sink policy with a required list
  // applies to an INSERT into archive though orders is unread, but not to another target, to a
  // plain SELECT, or when its required list is empty.
  const Case cases[] = {
      {"SELECT * FROM orders", policy({"orders"}), true},
      {"SELECT * FROM \"Orders\" AS o", policy({"orders"}), true},
      {"SELECT * FROM users", policy({"orders"}), false},
      {"SELECT * FROM orders", policy({"orders", "users"}), false},
      {"SELECT 1", policy({}), true},
      // A sink policy applies to writes into its sink only; its required sources need not be read.
      {"INSERT INTO archive SELECT * FROM users", sink_policy("archive", {"orders"}, {"orders"}), true},
      {"INSERT INTO other SELECT * FROM users", sink_policy("archive", {"orders"}, {"orders"}), false},
      {"SELECT * FROM orders", sink_policy("archive", {"orders"}, {"orders"}), false},
      {"INSERT INTO archive SELECT * FROM users", sink_policy("archive", {"orders"}, {}), false},
  };
  // Each case plans a single policy and checks whether it survives into applicable_policies.
  for (const Case& c : cases)
    EXPECT_EQ(plan(c.sql, {c.policy}).applicable_policies.size(), c.applies ? 1u : 0u) << c.sql;
}

TEST(Planner, DominatedRemovePoliciesAreDropped) {
  PlanQueryResult result = plan("SELECT * FROM orders", {policy({"orders"}, "sum(orders.amount) > 10"),
                                                          policy({"orders"}, "sum(orders.amount) > 20")});
  ASSERT_EQ(result.applicable_policies.size(), 1u);
  // Of the two policies on sum(orders.amount), only the one with bound 20 remains.
  EXPECT_EQ(result.applicable_policies[0].constraint, "sum(orders.amount) > 20");
}

TEST(Planner, NonMonotonicStatementWithoutApplicablePoliciesRanksAllPolicies) {
  PlanQueryResult result =
      plan("SELECT id FROM a EXCEPT SELECT id FROM b", {policy({"orders"}), policy({"users"})});
  EXPECT_TRUE(result.applicable_policies.empty());
  // EXCEPT makes the planner rank candidates with every given policy even though no table matches:
  // there are three candidates, and the first applies both policies.
  ASSERT_EQ(result.candidates.size(), 3u);
  EXPECT_EQ(result.candidates[0].applied_policies.size(), 2u);
  EXPECT_EQ(result.chosen.strategy_reasons[0],
            "Query contains a non-monotonic construct; enforce via source-set splitting under Full-Push");
  // Without a non-monotonic construct the same policies give the fallback alone.
  EXPECT_EQ(ranking(plan("SELECT id FROM a", {policy({"orders"})}).candidates),
            std::vector<std::string>{"StableOutputFallback 0"});
}

TEST(Planner, AtMostThreeSkippedStrategiesAndStableTies) {
  // The INSERT into a sink, reading a derived table, adds sink-mapping and projection-propagation
  // candidates to the ranking.
  PlanQueryResult result =
      plan("INSERT INTO archive SELECT * FROM (SELECT id FROM orders) s", {sink_policy("archive", {}, {})});
  // RootFilter and SinkMappedRewrite tie at 20 and keep the order in which they were considered.
  EXPECT_EQ(ranking(result.candidates),
            (std::vector<std::string>{"FullPush 5", "RootFilter 20", "SinkMappedRewrite 20", "ProjectionPropagation 40",
                                      "StableOutputFallback 100"}));
  // Four strategies lose, but only three are recorded as skipped, the last being
  // ProjectionPropagation with its reason.
  ASSERT_EQ(result.chosen.skipped_strategies.size(), 3u);
  EXPECT_EQ(result.chosen.skipped_strategies[2],
            "ProjectionPropagation: Missing policy inputs must be exposed through a subquery or CTE");
}

TEST(Planner, FailedRewriteIsRecordedWithTheSqlUnchanged) {
  const std::string sql = "SELECT amount FROM orders";
  // A constraint on an output column the query lacks makes the rewrite fail. The error is kept and
  // the SQL stays as written.
  PlanQueryResult result = plan(sql, {policy({"orders"}, "_OUTPUT_.missing > 1")});
  EXPECT_EQ(result.chosen.rewritten_sql, sql);
  ASSERT_TRUE(result.chosen.rewrite_error);
  EXPECT_FALSE(result.chosen.rewrite_error->empty());
}

TEST(Planner, ChosenPlanJsonKeepsItsKeysInOrderWithNullError) {
  // ordered_json keeps keys in insertion order, so the order checked is the order in which to_json
  // writes them.
  nlohmann::ordered_json json = plan("SELECT 1", {}).chosen.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"strategy", "rewritten_sql", "finalize_metadata", "rewrite_error",
                                            "strategy_reasons", "skipped_strategies"}));
  // With no rewrite error the key is still present, holding null.
  EXPECT_TRUE(json["rewrite_error"].is_null());
  EXPECT_EQ(json["strategy"], "StableOutputFallback");
}

}  // namespace
}  // namespace lumaret
