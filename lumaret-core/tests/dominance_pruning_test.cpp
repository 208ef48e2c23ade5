#include "rewriter/dominance_pruning.hpp"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// Just enough of a policy store: compiled policies with their threshold, by id.
struct FakeCompiled {
  bool active = true;
  std::optional<ThresholdPredicate> threshold;
};
struct FakeStore {
  std::vector<FakeCompiled> policies;
  const FakeCompiled* live_policy(std::size_t id) const {
    return id < policies.size() && policies[id].active ? &policies[id] : nullptr;
  }
};

// Policies over one table, with the entries that name them in order.
struct Scope {
  std::deque<PolicyIr> policies;  // stable addresses for the borrowed entries
  std::vector<ApplicablePolicy> entries;

  Scope& add(std::string constraint, Resolution resolution = Resolution::remove(), bool forced_false = false) {
    PolicyIr& policy = policies.emplace_back();
    policy.sources = {"t"};
    policy.constraint = std::move(constraint);
    policy.on_fail = std::move(resolution);
    entries.push_back({&policy, entries.size(), forced_false});
    return *this;
  }
};

// The kept entries' constraints, by the thresholds read from the constraint texts.
std::vector<std::string> kept(const Scope& scope, std::size_t* removed = nullptr) {
  auto result = prune_dominated_applicable_with_store(FakeStore{}, scope.entries);
  if (removed) *removed = result.removed;
  std::vector<std::string> out;
  for (const auto& entry : result.kept) out.push_back(entry.policy->constraint);
  return out;
}

using List = std::vector<std::string>;

TEST(DominancePruning, StricterBoundOnTheSameExpressionWins) {
  std::size_t removed = 0;
  EXPECT_EQ(kept(Scope{}.add("t.x > 5").add("t.x > 10"), &removed), (List{"t.x > 10"}));
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(kept(Scope{}.add("t.x > 10").add("t.x > 5")), (List{"t.x > 10"}));
  EXPECT_EQ(kept(Scope{}.add("t.x < 5").add("t.x < 10")), (List{"t.x < 5"}));
  EXPECT_EQ(kept(Scope{}.add("t.x >= 5").add("t.x > 5")), (List{"t.x > 5"}));
  EXPECT_EQ(kept(Scope{}.add("t.x <= 5").add("t.x < 5")), (List{"t.x < 5"}));
  EXPECT_EQ(kept(Scope{}.add("t.x > 5").add("t.x > 5"), &removed), (List{"t.x > 5", "t.x > 5"}));
  EXPECT_EQ(removed, 0u);
  // The aggregate name's spelling does not matter; the aggregate does.
  EXPECT_EQ(kept(Scope{}.add("SUM(t.x) > 5").add("sum(t.x) > 10")), (List{"sum(t.x) > 10"}));
}

TEST(DominancePruning, OnlyTheSameAggregateOverTheSameExpressionInOneDirection) {
  const List cases[] = {
      {"t.x > 5", "t.x < 10"},
      {"t.x <> 5", "t.x <> 7"},
      {"t.x = 5", "t.x = 7"},
      {"sum(t.x) > 5", "max(t.x) > 10"},
      {"count(t.x) > 5", "count(DISTINCT t.x) > 10"},
      {"sum(t.x) > 5", "sum(t.y) > 10"},
      {"t.x > 5", "t.x + 0 > 10"},
      {"t.x > 5 AND t.y > 1", "t.x > 10"},
  };
  for (const auto& pair : cases) {
    Scope scope;
    for (const auto& c : pair) scope.add(c);
    EXPECT_EQ(kept(scope), pair) << pair[0] << " / " << pair[1];
  }
}

TEST(DominancePruning, OtherResolutionsAndForcedFalseNeitherDropNorAreDropped) {
  for (const Resolution& other : {Resolution::kill(), Resolution::udf("f"), Resolution::relation_udf("g"),
                                   Resolution::ui()}) {
    EXPECT_EQ(kept(Scope{}.add("t.x > 5", other).add("t.x > 10")), (List{"t.x > 5", "t.x > 10"}));
    EXPECT_EQ(kept(Scope{}.add("t.x > 10", other).add("t.x > 5")), (List{"t.x > 10", "t.x > 5"}));
  }
  EXPECT_EQ(kept(Scope{}.add("t.x > 5", Resolution::remove(), true).add("t.x > 10")), (List{"t.x > 5", "t.x > 10"}));
  EXPECT_EQ(kept(Scope{}.add("t.x > 10", Resolution::remove(), true).add("t.x > 5")), (List{"t.x > 10", "t.x > 5"}));
  std::size_t removed = 7;
  EXPECT_TRUE(kept(Scope{}, &removed).empty());
  EXPECT_EQ(removed, 0u);
}

TEST(DominancePruning, ThresholdCompiledInTheStoreComesFirst) {
  Scope scope;
  scope.add("t.x > 5").add("t.x > 10").add("t.x > 1");
  FakeStore store;
  // Policy 0 was compiled as t.x > 50 (stands for whatever the store holds); policy 1 is inactive and falls
  // back to its text; policy 2 has no compiled threshold and falls back to its text as well.
  store.policies = {{true, ThresholdPredicate{"t.x", ThresholdDirection::LowerBound, 50, true}},
                    {false, std::nullopt},
                    {true, std::nullopt}};
  auto result = prune_dominated_applicable_with_store(store, scope.entries);
  ASSERT_EQ(result.kept.size(), 1u);
  EXPECT_EQ(result.kept[0].policy_id, 0u);
  EXPECT_EQ(result.removed, 2u);
}

}  // namespace
}  // namespace lumaret
