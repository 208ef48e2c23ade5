/*
 * Tests the rewrite explanation report. explain() parses SQL into query IR and passes it, with the
 * given policies, to LumaretPlanner::explain_rewrite; stages() and keys() flatten the report's
 * steps and JSON keys into ordered lists for comparison. Every case expects parse, analyze and
 * optimize first and policy_plan last, with optional stages such as propagation or fallback placed
 * before policy_plan. The later tests check JSON key order and the pretty-printed round trip. They
 * also check the statement plan that explain_statement_registered adds when an engine holds
 * registered policies.
 */
#include "explain.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_fixtures.hpp"
#include "rewriter/rewriter.hpp"

namespace lumaret {
namespace {

using testing::policy;

// A parse failure is recorded by the EXPECT and an empty QueryIr is explained instead, so the
// calling test goes on rather than dereferencing an error.
RewriteExplanation explain(const std::string& sql, const std::vector<PolicyIr>& policies = {}) {
  auto ir = parse_query_to_ir(sql);
  EXPECT_TRUE(ir.has_value()) << sql;
  return LumaretPlanner::explain_rewrite(ir.value_or(QueryIr{}), policies);
}

std::vector<std::string> stages(const RewriteExplanation& report) {
  std::vector<std::string> out;
  for (const ExplainStep& step : report.steps) out.push_back(step.stage);
  return out;
}

// ordered_json keeps insertion order, so the list shows the order in which to_json wrote its
// fields.
std::vector<std::string> keys(const nlohmann::ordered_json& json) {
  std::vector<std::string> out;
  for (const auto& [key, value] : json.items()) out.push_back(key);
  return out;
}

TEST(Explain, WithoutPolicies) {
  RewriteExplanation report = explain("SELECT id FROM orders");
  EXPECT_EQ(stages(report), (std::vector<std::string>{"parse", "analyze", "optimize", "policy_plan"}));
  EXPECT_EQ(report.steps[0].detail, "Lowered statement into \"select\"");
  EXPECT_EQ(report.steps[1].detail,
            "Visible tables: orders; aggregation=false; join=false; set_operation=false; non_monotonic=false; "
            "source_sets=false; policy_aggregates=0; distributive=true");
  EXPECT_EQ(report.steps[2].detail, "Chose StableOutputFallback from 1 candidate(s): No applicable policies");
  // With an empty policy list every counter is zero, and the optimizer's single candidate is the
  // fallback.
  EXPECT_EQ(report.steps[3].detail, "total=0; candidates=0; applicable=0; dominated=0");

  nlohmann::ordered_json json = report.to_json();
  EXPECT_EQ(keys(json), (std::vector<std::string>{"scope", "applicable_policies", "candidates", "chosen", "steps",
                                                  "policy_plan"}));
  EXPECT_EQ(keys(json["scope"]).front(), "visible_tables");
  EXPECT_EQ(keys(json["scope"]).back(), "non_distributive_policy_aggregates");
  EXPECT_EQ(json["steps"][0], (nlohmann::ordered_json{{"stage", "parse"}, {"detail", "Lowered statement into \"select\""}}));
  // Pretty-printed with two-space indentation, parsed back unchanged.
  const std::string text = report.to_pretty_json();
  EXPECT_TRUE(text.starts_with("{\n  \"scope\": {\n    \"visible_tables\""));
  // The parsed pretty text must equal to_json() exactly, keys and order included.
  EXPECT_EQ(nlohmann::ordered_json::parse(text), json);
}

TEST(Explain, LoweredStatementKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT 1", "\"select\""},
      {"INSERT INTO archive SELECT * FROM orders", "\"insert_select\""},
      {"UPDATE orders SET amount = 0", "\"update\""},
      {"DELETE FROM orders", "\"passthrough\""},
  };
  // The expected kind text carries its own quotes, as the report quotes the lowered kind.
  for (const auto& [sql, kind] : cases)
    EXPECT_EQ(explain(sql).steps[0].detail, fmt::format("Lowered statement into {}", kind)) << sql;
}

TEST(Explain, OptionalSteps) {
  // The constraint reads _OUTPUT_.missing, a column the query does not produce, so the rewrite
  // fails and a fallback stage appears.
  const PolicyIr failing = policy({"orders"}, "_OUTPUT_.missing > 1");
  struct Case {
    const char* sql;
    std::vector<PolicyIr> policies;
    std::vector<std::string> stages;
  };
  // The uppercase WITH query gets a propagation stage and the lowercase spelling of the same query
  // does not; both lists pin that behaviour.
  const Case cases[] = {
      {"WITH t AS (SELECT id FROM orders) SELECT id FROM t", {},
       {"parse", "analyze", "optimize", "propagation", "policy_plan"}},
      {"with t as (select id from orders) select id from t", {}, {"parse", "analyze", "optimize", "policy_plan"}},
      {"SELECT amount FROM orders", {failing}, {"parse", "analyze", "optimize", "fallback", "policy_plan"}},
  };
  for (const Case& c : cases) EXPECT_EQ(stages(explain(c.sql, c.policies)), c.stages) << c.sql;

  RewriteExplanation report = explain("SELECT amount FROM orders", {failing});
  // The fallback step sits at index 3, between optimize and policy_plan, and its detail repeats
  // chosen.rewrite_error verbatim.
  EXPECT_EQ(report.steps[3].detail, "Rewrite failed: " + *report.chosen.rewrite_error);
  // Here index 3 is the propagation step, which reports two marked columns for the one policy on
  // the CTE.
  EXPECT_EQ(explain("WITH t AS (SELECT 1) SELECT * FROM t", {policy({"t"}, "t.a.b > 1")}).steps[3].detail,
            "Planner marked 2 propagated policy column(s)");
}

TEST(Explain, JoinFlagCoversOuterJoins) {
  // A LEFT JOIN sets both join and source_sets, which are false for the single-table query in
  // WithoutPolicies.
  EXPECT_TRUE(explain("SELECT * FROM a LEFT JOIN b ON a.id = b.id").steps[1].detail.contains(
      "join=true; set_operation=false; non_monotonic=false; source_sets=true"));
}

TEST(Explain, PolicyPlanCountsThePoliciesOfTheStatementTables) {
  // Three policies, two on orders and one on users. Only orders is read, and the weaker orders sum
  // is already implied at registration, so one candidate remains and nothing is dominated at plan
  // time.
  const std::vector<PolicyIr> policies{policy({"orders"}, "sum(orders.amount) > 1"), policy({"users"}),
                                       policy({"orders"}, "sum(orders.amount) > 5")};
  // An aliased table finds its policies too.
  for (const char* sql : {"SELECT * FROM orders", "SELECT * FROM orders AS o"}) {
    RewriteExplanation report = explain(sql, policies);
    // sum(orders.amount) > 1 is implied by sum(orders.amount) > 5 from its registration on: no candidate.
    EXPECT_EQ(report.steps.back().detail, "total=3; candidates=1; applicable=1; dominated=0") << sql;
    // policy_plan is optional, so the ASSERT guards the dereference below.
    ASSERT_TRUE(report.policy_plan);
    EXPECT_EQ(report.policy_plan->candidate_policies, 1u);
  }
}

TEST(Explain, RegisteredStatementAddsTheStatementPlan) {
  LumaretRewriter engine;
  ASSERT_TRUE(engine.register_validated_policy(policy({"orders"}, "orders.amount > 1")));
  ASSERT_TRUE(engine.register_validated_policy(policy({"users"})));
  // The statement reads orders and, in its subquery, users. The test expects two scope
  // diagnostics, a policy_plan equal to the statement plan's aggregate, and one applicable policy
  // at top level.
  auto report = explain_statement_registered(engine, "SELECT * FROM orders WHERE id IN (SELECT uid FROM users)");
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(report->statement_plan);
  EXPECT_EQ(report->statement_plan->scope_diagnostics.size(), 2u);
  EXPECT_EQ(report->policy_plan, report->statement_plan->aggregate());
  EXPECT_EQ(report->applicable_policies.size(), 1u);
  EXPECT_EQ(keys(report->to_json()).back(), "statement_plan");
  // The engine's own result cells are left alone.
  EXPECT_TRUE(engine.last_statement_rewrite_summary().scope_diagnostics.empty());

  // Several statements are refused as a whole rather than explained one by one.
  EXPECT_EQ(explain_statement_registered(engine, "SELECT 1; SELECT 2").error().to_string(),
            "expected exactly one SQL statement");
  EXPECT_FALSE(explain_statement("SELECT (").has_value());
}

}  // namespace
}  // namespace lumaret
