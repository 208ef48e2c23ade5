#include "rewriter/dimension_plan.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sqlkit/printer.hpp>

#include "source_sets/split.hpp"

namespace lumaret::rewriter {
namespace {

using sqlkit::Expr;

Expr parse(const std::string& text) {
  auto parsed = source_sets::parse_constraint_expr(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Expr{});
}

PolicyIr policy_with(std::vector<std::string> sources, std::vector<std::string> dimensions) {
  PolicyIr policy;
  policy.sources = std::move(sources);
  policy.dimension_tables = std::move(dimensions);
  return policy;
}

// The plan printed: joins sorted by key as "key: condition", then edges as "left-right: condition".
std::vector<std::string> plan_of(const PolicyIr& policy, const std::string& constraint) {
  auto plan = compile_dimension_join_plan(parse(constraint), PolicyTableNames::for_policy(policy));
  if (!plan) return {"none"};
  std::map<std::string, std::string> joins;
  for (const auto& [key, condition] : plan->joins) joins[key.as_str()] = sqlkit::to_sql(condition);
  std::vector<std::string> out;
  for (const auto& [key, condition] : joins) out.push_back(key + ": " + condition);
  for (const auto& edge : plan->edges)
    out.push_back(edge.left.as_str() + "-" + edge.right.as_str() + ": " + sqlkit::to_sql(edge.condition));
  return out;
}

using Lines = std::vector<std::string>;

TEST(DimensionJoinPlan, ReadsJoinsAndEdgesFromTopLevelEqualities) {
  const PolicyIr policy = policy_with({"s"}, {"d", "d1", "d2"});
  struct Case {
    std::string constraint;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"count(*) > 0 AND d.k = s.k", {"d: d.k = s.k"}},
      {"s.k = d.k", {"d: d.k = s.k"}},
      {"d.k = max(s.k)", {"d: d.k = s.k"}},
      {"d.k = MIN(s.k, 3)", {"d: d.k = s.k"}},
      {"d.k = sum(s.k) AND d1.k = max(s.k + 1) AND d2.k = 5", {}},
      {"d.a = s.a AND d.b = s.b", {"d: d.a = s.a"}},
      {"d1.k = d2.k", {"d1-d2: d1.k = d2.k"}},
      {"d1.k = d1.j", {"d1-d1: d1.k = d1.j"}},
      {"(d.k = s.k AND (d1.k = d2.k)) AND s.x > 1", {"d: d.k = s.k", "d1-d2: d1.k = d2.k"}},
      // Only top-level conjuncts join: under OR, NOT, IS NULL, a function argument, CASE, IN or BETWEEN an
      // equality does not hold for every accepted row, so an inner join on it would drop rows.
      {"d.k = s.k OR s.x > 1", {}},
      {"NOT d.k = s.k", {}},
      {"(d.k = s.k) IS NULL", {}},
      {"coalesce(d.k = s.k, true)", {}},
      {"d1.k = d2.k OR d.k = s.k", {}},
      {"CASE WHEN d.k = s.k THEN true END", {}},
      {"(d.k = s.k) IN (true) AND (d1.k = d2.k) BETWEEN false AND true", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_of(policy, c.constraint), c.expected) << c.constraint;
}

TEST(DimensionJoinPlan, DimensionKeysComeFromTablesAliasesAndSubqueries) {
  PolicyIr policy = policy_with({"s"}, {"d"});
  policy.dimension_aliases = {{"dd", "D"}, {"other", "elsewhere"}};
  EXPECT_EQ(plan_of(policy, "dd.k = s.k AND other.k = s.k"), (Lines{"dd: dd.k = s.k"}));

  PolicyIr subquery = policy_with({"s"}, {});
  subquery.dimension_queries = {{"q", "(SELECT k FROM u)"}};
  subquery.dimension_aliases = {{"q", "q"}};
  EXPECT_EQ(plan_of(subquery, "Q.k = s.k"), (Lines{"q: Q.k = s.k"}));

  // Neither dimension tables nor subqueries: no plan, whatever the constraint.
  EXPECT_EQ(plan_of(policy_with({"s"}, {}), "d.k = s.k"), (Lines{"none"}));
  EXPECT_EQ(plan_of(policy_with({"s"}, {"d"}), "count(*) > 0"), (Lines{}));
}

TEST(DimensionJoinPlan, QualifiersFollowTheOneRuleForTables) {
  // Schema-qualified sources and dimensions keep their join keys.
  EXPECT_EQ(plan_of(policy_with({"s.orders"}, {"d"}), "d.k = s.orders.k"), (Lines{"d: d.k = s.orders.k"}));
  EXPECT_EQ(plan_of(policy_with({"s"}, {"m.d"}), "s.k = m.d.k"), (Lines{"m.d: m.d.k = s.k"}));
  // A source alias stands for its source.
  PolicyIr aliased = policy_with({"orders"}, {"d"});
  aliased.source_aliases = {{"o", "orders"}};
  EXPECT_EQ(plan_of(aliased, "d.k = max(o.k)"), (Lines{"d: d.k = o.k"}));
  // The first part alone names no table: s is not the source s.orders.
  EXPECT_EQ(plan_of(policy_with({"s.orders"}, {"d"}), "d.k = s.k"), (Lines{}));
}

TEST(DimensionJoinPlan, LongConjunctionsAreWalkedWithoutRecursion) {
  const Expr row_check = parse("s.x > 1");
  Expr chain = parse("d.k = s.k");
  for (int i = 0; i < 100000; ++i) chain = sqlkit::binary(std::move(chain), sqlkit::BinaryOperator::And, row_check);
  auto plan = compile_dimension_join_plan(chain, PolicyTableNames::for_policy(policy_with({"s"}, {"d"})));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->joins.size(), 1u);
}

}  // namespace
}  // namespace lumaret::rewriter
