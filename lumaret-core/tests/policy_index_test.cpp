/*
 * Tests PolicyIndex, an ascending set of policy ids that is kept as a list and turns into a bitmap
 * when it reaches 512 ids, and the walks over it. PolicyIndexActiveIter yields one index's ids in
 * ascending order, keeping only those that LivePolicies reports live for a store.
 * MergedPolicyIndexView collects several indexes, and each call to iter yields their union once
 * per id, filtered the same way. FakeStore supplies liveness from a vector of flags so each test
 * chooses which ids are live.
 */
#include "policy_index.hpp"

#include <algorithm>
#include <initializer_list>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace lumaret {
namespace {

using Ids = std::vector<std::size_t>;

// A store with `count` policies, all active unless deactivated.
struct FakeStore {
  // One flag per id; is_live treats any id at or past the vector's size as not live.
  std::vector<bool> active;
  explicit FakeStore(std::size_t count) : active(count, true) {}
  bool is_live(std::size_t id) const { return id < active.size() && active[id]; }
};

// Pushes the ids in the order given; every push is expected to succeed.
PolicyIndex index_of(std::initializer_list<std::size_t> ids) {
  PolicyIndex index;
  for (std::size_t id : ids) EXPECT_TRUE(index.push_id(id).has_value());
  return index;
}

// Pushes first, first + step, and so on, count times. For example, (0, 800, 2) pushes the evens 0
// to 1598, 800 ids, enough for a bitmap.
PolicyIndex index_of_range(std::size_t first, std::size_t count, std::size_t step = 1) {
  PolicyIndex index;
  for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE(index.push_id(first + i * step).has_value());
  return index;
}

// collect drains one walk of the view into a vector.
Ids merged(const FakeStore& store, std::initializer_list<const PolicyIndex*> indexes) {
  MergedPolicyIndexView view{LivePolicies(store)};
  for (const PolicyIndex* index : indexes) view.add(*index);
  return view.iter().collect();
}

// The bitmap built by the 512th push stores the same ascending ids as a fresh 512-id index.
// Pushing 4000 twice adds it once, so the size goes to 513.
TEST(PolicyIndex, TurnsIntoBitmapAtTheFiveHundredTwelfthId) {
  PolicyIndex index = index_of_range(0, 511);
  EXPECT_FALSE(index.is_bitmap());
  EXPECT_EQ(index.size(), 511u);

  ASSERT_TRUE(index.push_id(511).has_value());
  EXPECT_TRUE(index.is_bitmap());
  EXPECT_EQ(index.size(), 512u);
  EXPECT_EQ(index.stored_ids(), index_of_range(0, 512).stored_ids());

  ASSERT_TRUE(index.push_id(4000).has_value());
  ASSERT_TRUE(index.push_id(4000).has_value());
  EXPECT_TRUE(index.is_bitmap());
  EXPECT_EQ(index.size(), 513u);
  EXPECT_TRUE(index.contains(4000));

  // Both walks read the bitmap like the list: ascending, live ids only.
  FakeStore store(5000);
  // With ids 0 to 509 deactivated, only 510, 511 and 4000 remain live.
  for (std::size_t id = 0; id < 510; ++id) store.active[id] = false;
  EXPECT_EQ(PolicyIndexActiveIter(index, LivePolicies(store)).collect(), (Ids{510, 511, 4000}));
  EXPECT_EQ(merged(store, {&index}), (Ids{510, 511, 4000}));
}

TEST(PolicyIndex, KeepsAnAscendingSetWhateverThePushOrder) {
  PolicyIndex index = index_of({5, 2, 9, 5, 2});
  EXPECT_EQ(index.stored_ids(), (Ids{2, 5, 9}));
  EXPECT_FALSE(index.contains(3));
}

// MAX_INDEXED_POLICY_ID is accepted in both forms, and one more is refused with
// InvariantViolation. A refused push leaves the stored ids exactly as before plus the accepted
// maximum.
TEST(PolicyIndex, RefusesIdsBeyondThirtyTwoBitsInEitherForm) {
  PolicyIndex list = index_of({1});
  PolicyIndex bitmap = index_of_range(0, 600);
  for (PolicyIndex* index : {&list, &bitmap}) {
    auto before = index->stored_ids();
    EXPECT_TRUE(index->push_id(MAX_INDEXED_POLICY_ID).has_value());
    auto pushed = index->push_id(MAX_INDEXED_POLICY_ID + 1);
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().kind(), ErrorKind::InvariantViolation);
    EXPECT_EQ(pushed.error().to_string(), "unsupported query form: policy id exceeds u32");
    before.push_back(MAX_INDEXED_POLICY_ID);
    EXPECT_EQ(index->stored_ids(), before);
  }
}

// The store holds 700 ids, so 700 and 900 are out of range and skipped just like the deactivated
// 0, 1 and 3.
TEST(PolicyIndexActiveIter, SkipsDeletedAndOutOfRangeIdsInBothForms) {
  FakeStore store(700);
  store.active[0] = store.active[1] = store.active[3] = false;
  PolicyIndex list = index_of({0, 1, 2, 3, 4, 700, 900});
  PolicyIndex bitmap = index_of_range(0, 600);
  ASSERT_TRUE(bitmap.push_id(700).has_value());
  ASSERT_TRUE(bitmap.push_id(900).has_value());

  EXPECT_EQ(PolicyIndexActiveIter(list, LivePolicies(store)).collect(), (Ids{2, 4}));
  Ids expected;
  for (std::size_t id = 2; id < 600; ++id)
    if (id != 3) expected.push_back(id);
  EXPECT_EQ(PolicyIndexActiveIter(bitmap, LivePolicies(store)).collect(), expected);

  // A range-for walks the same ids; an exhausted walk stays exhausted.
  PolicyIndexActiveIter walk(list, LivePolicies(store));
  Ids seen;
  for (std::size_t id : walk) seen.push_back(id);
  EXPECT_EQ(seen, (Ids{2, 4}));
  // The range-for drained the walk; next keeps returning nullopt afterwards.
  EXPECT_EQ(walk.next(), std::nullopt);

  FakeStore empty_store(0);
  EXPECT_TRUE(PolicyIndexActiveIter(list, LivePolicies(empty_store)).collect().empty());
}

// Ids shared across indexes, the order of adding, an index added twice, and empty indexes all
// leave one ascending copy of each id. No indexes at all gives an empty walk.
TEST(PolicyIndexMergeIter, YieldsTheUnionAscendingAndOnce) {
  FakeStore store(20);
  PolicyIndex a = index_of({7}), b = index_of({7});
  EXPECT_EQ(merged(store, {&a, &b}), (Ids{7}));

  PolicyIndex x = index_of({1, 4}), y = index_of({2, 4, 9}), z = index_of({4});
  EXPECT_EQ(merged(store, {&x, &y, &z}), (Ids{1, 2, 4, 9}));
  EXPECT_EQ(merged(store, {&z, &y, &x, &x}), (Ids{1, 2, 4, 9}));
  EXPECT_EQ(merged(store, {&y}), (Ids{2, 4, 9}));
  EXPECT_TRUE(merged(store, {}).empty());

  PolicyIndex empty;
  EXPECT_EQ(merged(store, {&empty, &x, &empty}), (Ids{1, 4}));

  // Inactive first entries: the first live one comes out, the skipped ones never do.
  store.active[1] = store.active[2] = store.active[4] = false;
  // Once 1, 2 and 4 are dead, x adds nothing and y and z leave only 9.
  EXPECT_EQ(merged(store, {&x, &y, &z}), (Ids{9}));
}

// Every fifth id is deactivated. The expected set keeps the live stored ids, so 5000, beyond the
// store's 3000, drops out. The merge must give the same result in either order of adding.
TEST(PolicyIndexMergeIter, MixesListsAndBitmaps) {
  FakeStore store(3000);
  PolicyIndex evens = index_of_range(0, 800, 2);   // bitmap
  PolicyIndex threes = index_of_range(0, 300, 3);  // list
  PolicyIndex tail = index_of({1599, 1600, 2999, 5000});
  ASSERT_TRUE(evens.is_bitmap());
  ASSERT_FALSE(threes.is_bitmap());
  for (std::size_t id = 0; id < 3000; id += 5) store.active[id] = false;

  std::set<std::size_t> expected;
  for (const PolicyIndex* index : {&evens, &threes, &tail})
    for (std::size_t id : index->stored_ids())
      if (store.is_live(id)) expected.insert(id);
  EXPECT_EQ(merged(store, {&evens, &threes, &tail}), Ids(expected.begin(), expected.end()));
  EXPECT_EQ(merged(store, {&tail, &threes, &evens}), Ids(expected.begin(), expected.end()));
}

// The fixed seed 1234 makes each round reproducible. A round has up to 3000 policies, about a
// quarter of them inactive, and up to 40 indexes.
TEST(PolicyIndexMergeIter, AgreesWithASortedUnionOnRandomIndexes) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 40; ++round) {
    const std::size_t policy_count = 1 + rng() % 3000;
    FakeStore store(policy_count);
    for (std::size_t id = 0; id < policy_count; ++id) store.active[id] = rng() % 4 != 0;

    std::vector<PolicyIndex> indexes(1 + rng() % 40);  // few (a linear step) and many (a heap)
    std::set<std::size_t> expected;
    for (auto& index : indexes) {
      // Each index gets either fewer than 40 ids or 400 to 799, with gaps of 1 to 6. Only indexes
      // reaching 512 ids become bitmaps.
      const std::size_t count = rng() % 2 ? rng() % 40 : 400 + rng() % 400;
      std::size_t id = rng() % 16;
      for (std::size_t i = 0; i < count; ++i, id += 1 + rng() % 6) {
        ASSERT_TRUE(index.push_id(id).has_value());
        if (store.is_live(id)) expected.insert(id);
      }
    }
    MergedPolicyIndexView view{LivePolicies(store)};
    for (const auto& index : indexes) view.add(index);
    Ids seen;
    for (std::size_t id : view.iter()) seen.push_back(id);
    ASSERT_EQ(seen, Ids(expected.begin(), expected.end())) << "round " << round;
    // A view can be walked again from the start.
    ASSERT_EQ(view.iter().collect(), seen);
  }
}

}  // namespace
}  // namespace lumaret
