#include "rewriter/dominance_pruning.hpp"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_compile.hpp"

namespace lumaret {
namespace {

// Policies over one table, with the entries that name them in order.
struct Scope {
  std::deque<PolicyIr> policies;  // stable addresses for the borrowed entries
  std::vector<ApplicablePolicy> entries;

  Scope& add(std::string constraint, Resolution resolution = Resolution::remove(), bool forced_false = false) {
    PolicyIr policy;
    policy.sources = {"t"};
    policy.constraint = std::move(constraint);
    policy.on_fail = std::move(resolution);
    return add(std::move(policy), forced_false);
  }
  Scope& add(PolicyIr policy, bool forced_false = false) {
    entries.push_back({&policies.emplace_back(std::move(policy)), entries.size(), forced_false});
    return *this;
  }
};

// A REMOVE policy over `sources`, each written "table" or "table alias".
PolicyIr over(std::vector<std::string> sources, std::string constraint, std::optional<std::string> sink = {}) {
  PolicyIr policy;
  for (const std::string& source : sources) {
    auto blank = source.find(' ');
    policy.sources.push_back(source.substr(0, blank));
    if (blank != std::string::npos) policy.source_aliases[source.substr(blank + 1)] = source.substr(0, blank);
  }
  policy.constraint = std::move(constraint);
  policy.sink = std::move(sink);
  return policy;
}

// The kept entries' constraints, by the thresholds read from the constraint texts (an empty store).
std::vector<std::string> kept(const Scope& scope, std::size_t* removed = nullptr) {
  auto result = prune_dominated_applicable_with_store(PolicyStore{}, scope.entries, {});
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
  // An exact tie: either enforces the other; the first stays.
  EXPECT_EQ(kept(Scope{}.add("t.x > 5").add("t.x > 5.0"), &removed), (List{"t.x > 5"}));
  EXPECT_EQ(removed, 1u);
  // Signed numbers are compared as written; numbers one double cannot tell apart, which a database may read
  // as one number, both stay.
  EXPECT_EQ(kept(Scope{}.add("t.x >= -2").add("t.x >= -1")), (List{"t.x >= -1"}));
  EXPECT_EQ(kept(Scope{}.add("t.x < -1").add("t.x < +2")), (List{"t.x < -1"}));
  EXPECT_EQ(kept(Scope{}.add("t.x > 0.10000000000000001").add("t.x > 0.1")),
            (List{"t.x > 0.10000000000000001", "t.x > 0.1"}));
  EXPECT_EQ(kept(Scope{}.add("t.x > 9007199254740992").add("t.x > 9007199254740993")),
            (List{"t.x > 9007199254740992", "t.x > 9007199254740993"}));
  EXPECT_EQ(kept(Scope{}.add("t.x < 1e-3").add("t.x < 0.0009")), (List{"t.x < 0.0009"}));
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

TEST(DominancePruning, OnlyPoliciesOverTheSameTablesAfterTheirAliases) {
  struct Case {
    PolicyIr weaker, stricter;
    bool pruned;
  };
  const Case cases[] = {
      // One text, two tables: each alias o names another table.
      {over({"orders o"}, "o.id > 5"), over({"customers o"}, "o.id > 10"), false},
      {over({"orders"}, "id > 5"), over({"customers"}, "id > 10"), false},
      {over({"orders", "customers"}, "sum(amount) > 5"), over({"orders"}, "sum(amount) > 10"), false},
      // A sink column is not the column of a table read under that name.
      {over({}, "w.v < 10", "w"), over({}, "w.v < 5"), false},
      // Aliases read as their tables: the same column of the same table.
      {over({"orders o"}, "o.amount > 5"), over({"orders"}, "orders.amount > 10"), true},
      {over({"orders o"}, "sum(o.amount) > 5"), over({"orders x"}, "sum(X.amount) > 10"), true},
      {over({"orders", "customers c"}, "max(c.id) < 10"), over({"customers", "orders"}, "max(customers.id) < 5"), true},
  };
  for (const Case& c : cases) {
    const std::string label = c.weaker.constraint + " / " + c.stricter.constraint;
    // Read from the constraint texts, and from the thresholds that the store compiles at registration,
    // from the text or from the constraint the engine parsed.
    enum class From { Text, StoreText, StoreParsed };
    for (From from : {From::Text, From::StoreText, From::StoreParsed}) {
      Scope scope;
      scope.add(c.weaker).add(c.stricter);
      PolicyStore store;
      if (from != From::Text)
        for (const PolicyIr& policy : scope.policies) {
          std::optional<ParsedPolicyConstraint> parsed;
          if (from == From::StoreParsed)
            parsed = parse_policy_constraint_with_registry(policy.constraint, AggregateRegistry::builtins(SqlDialect::DuckDb)).value();
          ASSERT_TRUE(store.register_maybe_parsed(policy, std::move(parsed)).has_value()) << label;
        }
      auto result = prune_dominated_applicable_with_store(store, scope.entries, {});
      EXPECT_EQ(result.removed, c.pruned ? 1u : 0u) << label << " (" << static_cast<int>(from) << ")";
      if (c.pruned) EXPECT_EQ(result.kept.front().policy->constraint, c.stricter.constraint) << label;
    }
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
  // The store compiled policy 0 as t.x > 50; policy 1 is deleted and read from its text; the store has no
  // policy 2, read from its text as well.
  PolicyStore store;
  for (const char* constraint : {"t.x > 50", "t.x > 10"}) {
    PolicyIr policy = scope.policies.front();
    policy.constraint = constraint;
    ASSERT_TRUE(store.register_maybe_parsed(std::move(policy), std::nullopt).has_value());
  }
  ASSERT_TRUE(store.deactivate(1));
  auto result = prune_dominated_applicable_with_store(store, scope.entries, {});
  ASSERT_EQ(result.kept.size(), 1u);
  EXPECT_EQ(result.kept[0].policy_id, 0u);
  EXPECT_EQ(result.removed, 2u);
}

}  // namespace
}  // namespace lumaret
