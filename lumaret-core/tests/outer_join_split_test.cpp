/*
 * Checks how policies that name several sources are split when a SELECT has an outer join. A
 * conjunction whose conjuncts each read one source becomes one branch policy per source, carrying
 * that source's conjuncts, its alias and the policy's other fields. The split helper runs the
 * splitter on a parsed SELECT against its own tables and prints each branch as sources and
 * constraint. Cases cover what stays whole, a source spelled twice, a table set lacking some
 * sources, and a branch store that needs no further split.
 */
#include "source_sets/outer_join_split.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_fixtures.hpp"
#include "source_sets/analysis.hpp"
#include "sql/render.hpp"
#include "sql_fixtures.hpp"

namespace lumaret::source_sets {
namespace {

using testing::add;
using testing::policy;
using Described = std::vector<std::string>;

// The split for the SELECT `sql`, against the tables it names; "none" when nothing was split.
std::optional<Described> split(const PolicyStore& store, const std::string& sql) {
  const sqlkit::Select select = testing::parse_select_ok(sql);
  // The result has two layers: an error, or an optional list that is empty when nothing was split.
  // The last argument is nullopt in every call in this file.
  auto entries = split_select_policies_for_nullable_joins_for_store(store, select, select_source_tables(select),
                                                                    std::nullopt);
  EXPECT_TRUE(entries.has_value());
  // A failed call and an empty split both come back as nullopt, which the tests write as none.
  if (!entries || !*entries) return std::nullopt;
  Described described;
  for (const BranchPolicyEntry& entry : **entries) {
    described.push_back(testing::sources_and_constraint(entry.policy));
    // The entry's expression is the constraint it carries.
    EXPECT_EQ(lumaret::sql::render_expr(entry.expr), entry.policy.constraint);
  }
  return described;
}

constexpr const char* LEFT_JOIN = "SELECT * FROM a LEFT JOIN b ON a.id = b.id";

TEST(OuterJoinSplit, SplitsConjunctionsPerSourceAndKeepsOtherPoliciesWhole) {
  PolicyStore store;
  add(store, policy({"a"}, "a.z = 1"));
  add(store, policy({"a", "b"}, "a.x > 1 AND (b.y < 5 OR b.y IS NULL) AND a.w = 2"));
  // Every applicable policy comes back as a branch entry. The single-source policy stays whole,
  // a's two conjuncts are joined into one constraint, and the disjunction over b stays one
  // conjunct.
  EXPECT_EQ(split(store, LEFT_JOIN), (Described{"a: a.z = 1", "a: a.x > 1 AND a.w = 2", "b: b.y < 5 OR b.y IS NULL"}));
  // With only an inner join nothing is split.
  EXPECT_EQ(split(store, "SELECT * FROM a JOIN b ON a.id = b.id"), std::nullopt);
}

TEST(OuterJoinSplit, PoliciesThatCannotBeSplitStayWhole) {
  const std::vector<std::string> constraints = {
      "a.x > b.y AND b.y < 5",                    // a conjunct about two sources
      "a.x > 1 AND 1 = 1",                        // a conjunct about none
      "a.x > 1 AND q.y < 5",                      // a qualifier that names nothing of the policy
      "a.x + CAST(b.y AS INT) > 1 AND b.y < 5",   // b is read inside the cast
      "a.x > 1 AND b.y IN (SELECT y FROM c)",     // a subquery
  };
  // Each constraint has one conjunct that cannot be placed on a single source, so the whole policy
  // is left unsplit and split returns nullopt.
  for (const std::string& constraint : constraints) {
    PolicyStore store;
    add(store, policy({"a", "b"}, constraint));
    EXPECT_EQ(split(store, LEFT_JOIN), std::nullopt) << constraint;
  }
  const std::string splittable = "a.x > 1 AND b.y < 5";
  std::vector<PolicyIr> whole = {policy({"a", "b"}, splittable, Resolution::udf("f")),
                                 policy({"a", "b"}, splittable, Resolution::relation_udf("f")),
                                 policy({"a", "b"}, splittable, Resolution::ui())};
  whole.push_back(policy({"a", "b"}, splittable));
  whole.back().required_sources = {"a"};
  whole.push_back(policy({"a", "b"}, splittable));
  whole.back().dimension_queries = {{"d", "(SELECT 1 AS k)"}};
  // A splittable constraint still stays whole under a UDF, relation UDF or UI resolution, or when
  // the policy has required sources or dimension queries.
  for (PolicyIr& p : whole) {
    PolicyStore store;
    add(store, std::move(p));
    EXPECT_EQ(split(store, LEFT_JOIN), std::nullopt);
  }
}

TEST(OuterJoinSplit, BranchPoliciesCarryTheirSourceAliasesAndDimensions) {
  PolicyStore store;
  PolicyIr p = policy({"a", "b"}, "x.v > 1 AND y.w < 2 AND k.z = 1", Resolution::kill());
  p.source_aliases = {{"x", "a"}, {"y", "b"}};
  p.dimension_tables = {"dim"};
  p.dimension_aliases = {{"k", "dim"}};
  p.description = "d";
  add(store, p);
  const sqlkit::Select select = testing::parse_select_ok(LEFT_JOIN);
  // The dimension's conjunct concerns no source: nothing to split.
  auto entries = split_select_policies_for_nullable_joins_for_store(store, select, select_source_tables(select),
                                                                    std::nullopt);
  // The call succeeds, but it returns no list of branches.
  ASSERT_TRUE(entries.has_value());
  EXPECT_FALSE(entries->has_value());

  // Dropping the dimension conjunct leaves one conjunct per source, so the split goes ahead.
  p.constraint = "x.v > 1 AND y.w < 2";
  PolicyStore aliased;
  add(aliased, p);
  entries = split_select_policies_for_nullable_joins_for_store(aliased, select, select_source_tables(select),
                                                               std::nullopt);
  ASSERT_TRUE(entries.has_value() && entries->has_value());
  ASSERT_EQ((*entries)->size(), 2u);
  const PolicyIr& for_a = (**entries)[0].policy;
  EXPECT_EQ(for_a.sources, std::vector<std::string>{"a"});
  EXPECT_EQ(for_a.constraint, "x.v > 1");
  // Each branch keeps only the alias that points to its own source, while dimension tables,
  // resolution and description are copied unchanged.
  EXPECT_EQ(for_a.source_aliases, (PolicyNameMap{{"x", "a"}}));
  EXPECT_EQ(for_a.dimension_tables, std::vector<std::string>{"dim"});
  EXPECT_EQ(for_a.on_fail, Resolution::kill());
  EXPECT_EQ(for_a.description, "d");
  EXPECT_EQ((**entries)[1].policy.source_aliases, (PolicyNameMap{{"y", "b"}}));
}

TEST(OuterJoinSplit, SourcesWithoutConjunctsGetNoBranchPolicy) {
  PolicyStore store;
  add(store, policy({"a", "b", "c"}, "a.x > 1 AND b.y < 5"));
  // The LEFT JOIN triggers the split. c is named by the policy but read by no conjunct, so it gets
  // no branch.
  EXPECT_EQ(split(store, "SELECT * FROM a LEFT JOIN b ON true JOIN c ON true"), (Described{"a: a.x > 1", "b: b.y < 5"}));
}

// Two spellings of one source make one key: its branch policy is made once.
TEST(OuterJoinSplit, ASourceNamedTwiceIsServedOnce) {
  PolicyStore store;
  add(store, policy({"A", "a", "b"}, "a.x > 1 AND b.y < 5"));
  // The branch for the doubled source keeps the spelling listed first, A, while its conjunct keeps
  // the constraint's own spelling a.
  EXPECT_EQ(split(store, LEFT_JOIN), (Described{"A: a.x > 1", "b: b.y < 5"}));
}

TEST(OuterJoinSplit, OutsideTheTableSetOnlyConjunctsOnPresentSourcesSplit) {
  const TableKeySet only_a = policy_source_keys(std::vector<std::string>{"a"});
  // With a table set holding only a, a policy whose conjuncts all read a comes back as a single
  // part on a alone.
  auto parts = split_policy_by_source_local_conjuncts(policy({"a", "b"}, "a.x > 1 AND a.y < 2"), nullptr, nullptr, only_a);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ(testing::sources_and_constraint(parts->front().policy), "a: a.x > 1 AND a.y < 2");
  // A conjunct on b, which is absent from the set, makes the split fail, and so does a constraint
  // that does not parse.
  EXPECT_FALSE(split_policy_by_source_local_conjuncts(policy({"a", "b"}, "a.x > 1 AND b.y < 2"), nullptr, nullptr, only_a));
  EXPECT_FALSE(split_policy_by_source_local_conjuncts(policy({"a", "b"}, "a.x >"), nullptr, nullptr, only_a));
}

TEST(OuterJoinSplit, TheBranchStoreSplitsNothingMore) {
  PolicyStore store;
  add(store, policy({"a", "b"}, "a.x > 1 AND b.y < 5"));
  const sqlkit::Select select = testing::parse_select_ok(LEFT_JOIN);
  const TableKeySet tables = select_source_tables(select);
  auto entries = split_select_policies_for_nullable_joins_for_store(store, select, tables, std::nullopt);
  ASSERT_TRUE(entries.has_value() && entries->has_value());
  // The view holds the two branch policies. Each names one source, so splitting against the view
  // finds nothing more to split.
  auto branch = PolicyStoreView::build(store, std::move(**entries));
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(branch->size(), 2u);
  auto again = split_select_policies_for_nullable_joins_for_store(*branch, select, tables, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

}  // namespace
}  // namespace lumaret::source_sets
