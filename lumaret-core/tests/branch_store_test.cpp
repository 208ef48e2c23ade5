/*
 * Tests how a branch view of a policy store is built from entries made against a parent store. The
 * fixture gives the parent one policy for each of the sources a, b and c. branch_entry turns a
 * policy, an optional parent id and an optional expression into an entry, and
 * PolicyStoreView::build numbers the entries by their place in the list. The tests check table
 * lookup and join push-down on the branch, the sharing of the parent's table keys, where an
 * entry's expression comes from, and the error for a constraint that does not parse.
 */
#include "policy_store/branch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_fixtures.hpp"

#include "source_sets/split.hpp"
#include "sql/render.hpp"

namespace lumaret {
namespace {

using testing::add;
using testing::policy;
using Ids = std::vector<std::size_t>;

// Dereferences the parse result, so it is only for text that parses.
sqlkit::Expr expr(std::string_view text) { return *source_sets::parse_constraint_expr(text); }

BranchPolicyEntry entry(const PolicyStore& parent, std::optional<std::size_t> id, PolicyIr p,
                        std::optional<sqlkit::Expr> e = std::nullopt) {
  // A test failure is recorded when branch_entry returns an error rather than an entry.
  auto made = branch_entry(parent, id, std::move(p), std::move(e));
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

class BranchStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Adds in order a, b, c, so parent ids 0, 1 and 2 each hold a condition on that source's x
    // column.
    for (const char* source : {"a", "b", "c"}) add(parent, policy({source}, std::string(source) + ".x > 1"));
  }
  PolicyStore parent;
};

TEST_F(BranchStore, EntriesBecomeIdsInListOrder) {
  std::vector<BranchPolicyEntry> entries;
  // Parent ids 2, 0, 1 become branch ids 0, 1, 2, so table b's policy, parent id 1, is branch id
  // 2.
  for (std::size_t id : {2, 0, 1}) entries.push_back(entry(parent, id, parent.policies()[id]->policy));
  auto branch = PolicyStoreView::build(parent, std::move(entries));
  ASSERT_TRUE(branch.has_value());
  ASSERT_EQ(branch->size(), 3u);
  EXPECT_EQ(branch->policies()[0]->policy.sources, std::vector<std::string>{"c"});
  EXPECT_EQ(branch->policies()[1]->policy.sources, std::vector<std::string>{"a"});
  EXPECT_EQ(branch->candidate_ids_for_tables({TableKey("b")}), Ids{2});
  // A single-source REMOVE policy is filed for join push-down as in the main store.
  EXPECT_EQ(branch->join_pushdown_candidates(TableKey("c")), Ids{0});
  // Building the branch leaves the parent's three policies in place.
  EXPECT_EQ(parent.size(), 3u);
}

TEST_F(BranchStore, AnEmptyBranchSharesTheParentsKeys) {
  auto branch = PolicyStoreView::build(parent, {});
  ASSERT_TRUE(branch.has_value());
  EXPECT_EQ(branch->size(), 0u);
  EXPECT_TRUE(branch->candidate_ids_for_tables({TableKey("a")}).empty());
  ASSERT_TRUE(branch->table_keys().contains("a"));
  // Compares the shared key objects themselves, not equal copies.
  EXPECT_EQ(branch->table_keys().at("a").shared(), parent.table_keys().at("a").shared());
}

TEST_F(BranchStore, TheEntryExpressionComesFromTheCallerThenTheParentThenTheText) {
  EXPECT_EQ(sql::render_expr(entry(parent, 0, policy({"a"}, "a.x > 1"), expr("a.y = 2")).expr), "a.y = 2");
  // A live compiled policy lends its expression; its text is not read.
  EXPECT_EQ(sql::render_expr(entry(parent, 0, policy({"a"}, "not read")).expr), "a.x > 1");
  // Once policy 1 is deactivated the parent no longer lends its expression, so the entry's own
  // text is parsed.
  parent.deactivate(1);
  EXPECT_EQ(sql::render_expr(entry(parent, 1, policy({"b"}, "b.z < 3")).expr), "b.z < 3");
  EXPECT_EQ(sql::render_expr(entry(parent, std::nullopt, policy({"b"}, "b.z < 4")).expr), "b.z < 4");
}

TEST_F(BranchStore, AConstraintThatDoesNotParseIsReported) {
  auto made = branch_entry(parent, std::nullopt, policy({"a"}, "a.x >"), std::nullopt);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().to_string(), "unsupported query form: Invalid constraint SQL expression 'a.x >'");
}

}  // namespace
}  // namespace lumaret
