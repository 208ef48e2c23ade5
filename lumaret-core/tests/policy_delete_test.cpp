#include "policy_store/delete.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_fixtures.hpp"

namespace lumaret {
namespace {

using testing::add;
using testing::policy;
using Ids = std::vector<std::size_t>;

PolicyIr with_sink(PolicyIr p, std::string sink) {
  p.sink = std::move(sink);
  return p;
}

bool remove(PolicyStore& store, const PolicyDeleteFilter& filter) {
  auto deleted = delete_policy(store, filter);
  EXPECT_TRUE(deleted.has_value());
  return deleted.value_or(false);
}

TEST(PolicyDelete, SourcesMatchAsAnOrderedListOfExactTexts) {
  PolicyStore store;
  add(store, policy({"a", "b"}));
  EXPECT_FALSE(remove(store, {.sources = std::vector<std::string>{"b", "a"}}));
  EXPECT_FALSE(remove(store, {.sources = std::vector<std::string>{"a"}}));
  EXPECT_FALSE(remove(store, {.sources = std::vector<std::string>{"A", "b"}}));
  EXPECT_TRUE(remove(store, {.sources = std::vector<std::string>{"a", "b"}}));
  EXPECT_FALSE(store.is_live(0));
  // Already deleted: never a candidate again.
  EXPECT_FALSE(remove(store, {.sources = std::vector<std::string>{"a", "b"}}));
}

TEST(PolicyDelete, SinkIsLookedUpByKeyButComparedAsWritten) {
  PolicyStore store;
  add(store, with_sink(policy({}), "Orders"));
  EXPECT_EQ(candidate_ids_for_delete_lookup(store, std::nullopt, TableKey("orders")), Ids{0});
  EXPECT_FALSE(remove(store, {.sink = "orders"}));
  EXPECT_TRUE(remove(store, {.sources = std::vector<std::string>{}, .sink = "Orders"}));
}

TEST(PolicyDelete, CandidateLookupNarrowsBySourcesAndSink) {
  PolicyStore store;
  add(store, policy({"a"}));              // 0
  add(store, policy({"a", "b"}));         // 1
  add(store, with_sink(policy({"a"}), "s"));         // 2
  add(store, with_sink(policy({}), "s"));            // 3
  add(store, policy({"c"}));              // 4
  store.deactivate(4);
  using Sources = std::optional<std::vector<std::string>>;
  EXPECT_EQ(candidate_ids_for_delete_lookup(store, Sources{{"a"}}, std::nullopt), (Ids{0, 1, 2}));
  EXPECT_EQ(candidate_ids_for_delete_lookup(store, Sources{{"b", "A"}}, std::nullopt), (Ids{0, 1, 2}));
  EXPECT_EQ(candidate_ids_for_delete_lookup(store, Sources{{"a"}}, TableKey("s")), (Ids{2}));
  EXPECT_EQ(candidate_ids_for_delete_lookup(store, Sources{std::vector<std::string>{}}, TableKey("s")), (Ids{2, 3}));
  EXPECT_EQ(candidate_ids_for_delete_lookup(store, Sources{{"c"}}, std::nullopt), Ids{});
  EXPECT_EQ(candidate_ids_for_delete_lookup(store, Sources{std::vector<std::string>{}}, std::nullopt), (Ids{0, 1, 2, 3}));
  EXPECT_EQ(candidate_ids_for_delete_lookup(store, std::nullopt, std::nullopt), (Ids{0, 1, 2, 3}));
}

TEST(PolicyDelete, LowestMatchingIdGoesFirst) {
  PolicyStore store;
  add(store, policy({"a"}));
  add(store, policy({"b"}, "1 = 1", Resolution::udf("f")));
  add(store, policy({"a"}));
  EXPECT_FALSE(remove(store, {.on_fail = Resolution::udf("g")}));
  EXPECT_TRUE(remove(store, {.on_fail = Resolution::remove()}));
  EXPECT_FALSE(store.is_live(0));
  EXPECT_TRUE(remove(store, {.sources = std::vector<std::string>{"a"}}));
  EXPECT_FALSE(store.is_live(2));
  EXPECT_TRUE(remove(store, {.on_fail = Resolution::udf("f")}));
  EXPECT_EQ(store.active_count(), 0u);
}

TEST(PolicyDelete, DescriptionMustBePresentAndEqual) {
  PolicyStore store;
  PolicyIr described = policy({"a"});
  described.description = "keep";
  add(store, policy({"a"}));
  add(store, described);
  EXPECT_TRUE(remove(store, {.description = "keep"}));
  EXPECT_TRUE(store.is_live(0));
  EXPECT_FALSE(store.is_live(1));
}

// The registering text deletes the policy although the store holds its expanded form.
TEST(PolicyDelete, ConstraintIsExpandedBeforeItIsCompared) {
  PolicyStore store;
  add(store, policy({"t"}, "UNIQUE t.id"));
  EXPECT_EQ(store.policies()[0]->policy.constraint, "(COUNT(DISTINCT t.id) = 1)");
  EXPECT_FALSE(remove(store, {.constraint = "UNIQUE t.other"}));
  EXPECT_TRUE(remove(store, {.constraint = "UNIQUE t.id"}));

  add(store, policy({"t"}, "UNIQUE t.id"));
  EXPECT_TRUE(remove(store, {.constraint = "(COUNT(DISTINCT t.id) = 1)"}));
}

TEST(PolicyDelete, AFilterWithNoPartIsRefusedAndDeletesNothing) {
  PolicyStore store;
  add(store, policy({"a"}));
  auto deleted = delete_policy(store, {});
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().kind(), PolicyParseError::Kind::InvalidSyntax);
  EXPECT_NE(deleted.error().to_string().find("needs at least one of"), std::string::npos);
  EXPECT_TRUE(store.is_live(0));
  EXPECT_EQ(find_policy_to_delete(Ids{0}, store, {}), std::nullopt);
}

}  // namespace
}  // namespace lumaret
