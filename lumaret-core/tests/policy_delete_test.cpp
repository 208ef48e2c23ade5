/*
 * Exercises deletion of registered policies by a filter whose optional parts are sources, sink,
 * constraint, description and on_fail. candidate_ids_for_delete_lookup narrows the store to ids by
 * source and sink keys. The search then picks the lowest live id whose parts all match, and
 * delete_policy deactivates that one policy, returning whether any matched. Sources are compared
 * as an exact ordered list of texts even though the lookup goes by table key, and a constraint is
 * expanded the way registration expands it before being compared. Another test checks that the
 * number of policies a search examines depends only on what its filter narrows to.
 */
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

// Takes the policy by value and returns it with the sink set, so fixtures can be built in one
// expression.
PolicyIr with_sink(PolicyIr p, std::string sink) {
  p.sink = std::move(sink);
  return p;
}

// A refused filter fails the current test through EXPECT and reads as false, so true means exactly
// that one policy matched and was deactivated.
bool remove(PolicyStore& store, const PolicyDeleteFilter& filter) {
  auto deleted = delete_policy(store, filter);
  EXPECT_TRUE(deleted.has_value());
  return deleted.value_or(false);
}

// Only the list in its registered order and case matches; a reordered, shorter or differently
// cased list leaves the policy live.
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

// TableKey("orders") finds the policy whose sink is "Orders", yet a filter sink of "orders"
// deletes nothing. The empty sources vector on the last call equals this policy's empty sources.
TEST(PolicyDelete, SinkIsLookedUpByKeyButComparedAsWritten) {
  PolicyStore store;
  add(store, with_sink(policy({}), "Orders"));
  EXPECT_EQ(candidate_ids_for_delete_lookup(store, std::nullopt, TableKey("orders")), Ids{0});
  EXPECT_FALSE(remove(store, {.sink = "orders"}));
  EXPECT_TRUE(remove(store, {.sources = std::vector<std::string>{}, .sink = "Orders"}));
}

// Source lookup is a union over the listed keys, compared without case: {"b", "A"} finds 0, 1 and
// 2. A sink narrows the result to policies with that sink, and deactivated policy 4 is never
// returned. Empty sources and absent sources both give every live id.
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

// The udf("g") filter matches nothing. Resolution::remove() matches 0 and 2, and only the lowest,
// 0, is deleted. Then the sources filter deletes 2, and udf("f") deletes 1, leaving none active.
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

// Policy 0 has no description, so a description filter skips it and deletes 1.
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
  // The store keeps the expanded text. Filter text goes through the same expansion, so either the
  // UNIQUE form or the expanded form matches, while a different column does not.
  PolicyStore store;
  add(store, policy({"t"}, "UNIQUE t.id"));
  EXPECT_EQ(store.policies()[0]->policy.constraint, "(COUNT(DISTINCT t.id) = 1)");
  EXPECT_FALSE(remove(store, {.constraint = "UNIQUE t.other"}));
  EXPECT_TRUE(remove(store, {.constraint = "UNIQUE t.id"}));

  add(store, policy({"t"}, "UNIQUE t.id"));
  EXPECT_TRUE(remove(store, {.constraint = "(COUNT(DISTINCT t.id) = 1)"}));
}

// An empty filter is an InvalidSyntax error before any lookup, so policy 0 stays live. Even given
// candidate 0 directly, find_policy_to_delete picks nothing for it.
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

// A deletion looks at the policies of its constraint text (or of exactly its sources, or of its sink), never
// at every policy of the table: how many it examines does not grow with the policies registered beside it.
TEST(PolicyDelete, SearchesOnlyThePoliciesItsFilterNarrowsTo) {
  // examined counts the policies actually compared with the filter; the lowest match ends the
  // search, so a matching filter examines 1 whatever the value of beside.
  struct Case {
    const char* name;
    PolicyDeleteFilter filter;
    std::size_t examined;
  };
  for (std::size_t beside : {10u, 1000u}) {
    PolicyStore store;
    for (std::size_t i = 0; i < beside; ++i) add(store, policy({"t"}, "t.a > " + std::to_string(i)));
    for (std::size_t i = 0; i < beside; ++i) add(store, with_sink(policy({"u", "v"}, "u.a > v.a"), "s"));
    // Deleted policies of the same text are never looked at.
    for (std::size_t i = 0; i < beside; ++i) add(store, policy({"t"}, "t.b > 0"));
    // Each call removes the lowest live "t.b > 0" policy, so beside calls deactivate them all
    // while they stay in the store.
    for (std::size_t i = 0; i < beside; ++i) ASSERT_TRUE(remove(store, {.constraint = "t.b > 0"}));
    // The policies with sources u, v and sink s get ids beside to 2 × beside − 1, after the beside
    // "t.a > i" policies numbered from 0.
    const std::size_t last = beside - 1;
    const std::vector<Case> cases = {
        {"constraint", {.constraint = "t.a > " + std::to_string(last)}, 1},
        {"sources and constraint",
         {.sources = std::vector<std::string>{"t"}, .constraint = "t.a > " + std::to_string(last)}, 1},
        {"sources alone", {.sources = std::vector<std::string>{"u", "v"}}, 1},
        {"sink alone", {.sink = "s"}, 1},
        {"constraint no policy has", {.constraint = "t.a > -1"}, 0},
        {"sources no policy has", {.sources = std::vector<std::string>{"w"}}, 0},
    };
    for (const Case& c : cases) {
      const PolicySearch search = search_policy_to_delete(store, c.filter);
      EXPECT_EQ(search.examined, c.examined) << c.name << " beside " << beside;
      EXPECT_EQ(search.id.has_value(), c.examined != 0) << c.name;
    }
    // The multi-source policies are ordered (u, v): the filter's (v, u) finds them, and matches none.
    EXPECT_EQ(search_policy_to_delete(store, {.sources = std::vector<std::string>{"v", "u"}}).id, std::nullopt);
    // The first (u, v) policy has id beside, after the beside "t.a > i" policies.
    EXPECT_EQ(search_policy_to_delete(store, {.sources = std::vector<std::string>{"u", "v"}}).id, beside);
  }
}

// A table named many times in one policy's sources is one key held many times: the policy is found by
// exactly that list and deleted.
TEST(PolicyDelete, SourcesNamingATableManyTimes) {
  // Both policies have the key t, so the lookup returns 0 and 1, and a single index list serves
  // the key set {t}. Deleting by the exact 2000-long list removes only policy 0.
  PolicyStore store;
  const std::vector<std::string> many(2000, "t");
  add(store, policy(many, "t.a > 1"));
  add(store, policy({"t"}, "t.a > 1"));
  EXPECT_EQ(candidate_ids_for_delete_lookup(store, many, std::nullopt), (Ids{0, 1}));
  EXPECT_EQ(store.scope_source_sets().index_lists_for(TableKeySet{TableKey("t")}, /*overlap=*/false).size(), 1u);
  EXPECT_TRUE(remove(store, {.sources = many}));
  EXPECT_FALSE(store.is_live(0));
  EXPECT_TRUE(store.is_live(1));
  EXPECT_TRUE(store.scope_source_sets().index_lists_for(TableKeySet{TableKey("t")}, /*overlap=*/true).empty());
}

}  // namespace
}  // namespace lumaret
