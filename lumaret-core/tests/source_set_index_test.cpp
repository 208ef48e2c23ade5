/*
 * Checks BasicSourceSetPolicyIndex, which files each policy id under its source list. Policies
 * whose sources match regardless of order share one set and one PolicyIndex list. Lookups return
 * pointers into indexes() for either sets that overlap the given tables or sets contained in them.
 * MergedPolicyIndexView merges such lists into ascending ids, filtered by a store's liveness
 * check. An id above MAX_INDEXED_POLICY_ID is refused and leaves the index as it was.
 */
#include "source_set_index.hpp"

#include <string>

#include <gtest/gtest.h>

namespace lumaret {
namespace {

using Index = BasicSourceSetPolicyIndex<std::string>;
using Tables = absl::flat_hash_set<std::string>;
using Sets = std::vector<std::size_t>;

// On failure ASSERT_TRUE returns only from this helper, so the calling test keeps running.
void file(Index& index, std::vector<std::string> sources, std::size_t id) {
  ASSERT_TRUE(index.register_policy(sources, id).has_value());
}

// The set numbers of the lists a lookup returns.
Sets lookup(const Index& index, const Tables& tables, bool overlap) {
  Sets sets;
  for (const PolicyIndex* list : index.index_lists_for(tables, overlap))
    sets.push_back(static_cast<std::size_t>(list - index.indexes().data()));
  return sets;
}

// Sets: 0 = (a, b), 1 = (a, b, c), 2 = (a, a), 3 = (c, d).
Index sample() {
  Index index;
  // Sources given as b, a are filed under the sorted set (a, b), and id 2 later joins the same
  // set.
  file(index, {"b", "a"}, 0);
  file(index, {"a", "b", "c"}, 1);
  file(index, {"a", "b"}, 2);
  // The duplicate is kept, so (a, a) is a set of its own rather than merging into (a, b).
  file(index, {"a", "a"}, 3);
  file(index, {"d", "c"}, 4);
  return index;
}

TEST(SourceSetPolicyIndex, FilesPoliciesWithTheSameSourcesUnderOneSet) {
  Index index = sample();
  // Five ids land in four sets because ids 0 and 2 share (a, b).
  ASSERT_EQ(index.sets().size(), 4u);
  EXPECT_EQ(index.sets()[0], (Index::KeyList{"a", "b"}));
  EXPECT_EQ(index.sets()[2], (Index::KeyList{"a", "a"}));
  EXPECT_EQ(index.indexes()[0].stored_ids(), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(index.indexes()[1].stored_ids(), (std::vector<std::size_t>{1}));
  // ids() lists every registered id in filing order, whichever set it went to.
  EXPECT_EQ(index.ids(), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

// An overlap lookup returns any set that shares a table: {a} hits 0, 1 and 2, including (a, a). A
// subset lookup returns only sets whose tables are all given: {a} gives just (a, a), and {b, c}
// gives none because (a, b, c) also needs a. Results come in set order.
TEST(SourceSetPolicyIndex, OverlapAndSubsetLookups) {
  Index index = sample();
  struct Case {
    Tables tables;
    bool overlap;
    Sets expected;
  };
  const Case cases[] = {
      {{"a"}, true, {0, 1, 2}},
      {{"a", "b"}, true, {0, 1, 2}},
      {{"d"}, true, {3}},
      {{"a", "b"}, false, {0, 2}},
      {{"a", "b", "c", "d"}, false, {0, 1, 2, 3}},
      {{"a"}, false, {2}},
      {{"b", "c"}, false, {}},
      {{"zzz"}, true, {}},
      {{"zzz"}, false, {}},
      {{}, true, {}},
      {{}, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookup(index, c.tables, c.overlap), c.expected)
        << (c.overlap ? "overlap" : "subset") << " of " << c.tables.size() << " tables";
  }
  EXPECT_TRUE(lookup(Index{}, {"a"}, true).empty());
}

// Subset lookup of {a, b, c} yields sets 0, 1 and 2 holding ids {0, 2}, {1} and {3}. These merge
// to 0, 1, 2, 3, and the stub store drops 2, leaving 0, 1, 3.
TEST(SourceSetPolicyIndex, ListsMergeIntoAscendingLiveIds) {
  struct Store {
    bool is_live(std::size_t id) const { return id != 2; }
  } store;
  Index index = sample();
  MergedPolicyIndexView view{LivePolicies(store)};
  for (const PolicyIndex* list : index.index_lists_for(Tables{"a", "b", "c"}, false)) view.add(*list);
  EXPECT_EQ(view.iter().collect(), (std::vector<std::size_t>{0, 1, 3}));
}

TEST(SourceSetPolicyIndex, RefusesAnIdBeyondThirtyTwoBitsAndChangesNothing) {
  Index index = sample();
  // One past the largest id the index accepts, with sources not yet in the index, so any partial
  // filing would show up below.
  auto filed = index.register_policy(std::vector<std::string>{"x", "y"}, MAX_INDEXED_POLICY_ID + 1);
  ASSERT_FALSE(filed.has_value());
  EXPECT_EQ(filed.error().kind(), ErrorKind::InvariantViolation);
  EXPECT_EQ(index.sets().size(), 4u);
  EXPECT_EQ(index.ids().size(), 5u);
  // The refused sources were never filed, so even an overlap lookup on x finds nothing.
  EXPECT_TRUE(lookup(index, {"x"}, true).empty());
}

}  // namespace
}  // namespace lumaret
