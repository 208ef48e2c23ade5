/*
 * Tests PolicyStore: ids are registration positions, and policies are filed in global, per-source,
 * source-set, per-sink and join push-down indexes. It also covers scope and enforcement lookups,
 * counts by resolution, interning of keys and constraint texts, and the records left behind by
 * deactivation. A further part checks the choice of one enforced bound among bounds that imply
 * each other. The helpers build a PolicyIr with a trivial constraint, register it, build table key
 * sets, and collect the ids a lookup yields. Several tests register and deactivate many times,
 * then check that every index returns to its earlier contents.
 */
#include "policy_store/policy_store.hpp"

#include <algorithm>
#include <initializer_list>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "policy_store/compile.hpp"

namespace lumaret {
namespace {

using Ids = std::vector<std::size_t>;

// Every policy gets constraint "1 = 1" unless the test overwrites it. The default resolution is
// remove, with no sink.
PolicyIr policy(std::vector<std::string> sources, Resolution on_fail = Resolution::remove(),
                std::optional<std::string> sink = std::nullopt) {
  PolicyIr p;
  p.sources = std::move(sources);
  p.sink = std::move(sink);
  p.constraint = "1 = 1";
  p.on_fail = std::move(on_fail);
  return p;
}

// A failed registration fails the test without stopping it and yields 0.
std::size_t add(PolicyStore& store, PolicyIr p) {
  auto id = store.register_maybe_parsed(std::move(p), std::nullopt);
  EXPECT_TRUE(id.has_value());
  return id.value_or(0);
}

TableKeySet tables(std::initializer_list<const char*> names) {
  TableKeySet set;
  for (const char* name : names) set.insert(TableKey(name));
  return set;
}

// The sink name becomes a TableKey only when given, and overlap passes straight through. Ids are
// collected in the order the lookup yields them, which the expectations show as ascending.
Ids scope(const PolicyStore& store, std::initializer_list<const char*> names,
          std::optional<std::string> sink = std::nullopt, bool overlap = false) {
  std::optional<TableKey> sink_key;
  if (sink) sink_key = TableKey(*sink);
  return store.candidate_scope_lookup(tables(names), sink_key, overlap).iter().collect();
}

Ids enforcement(const PolicyStore& store, std::initializer_list<const char*> names) {
  return store.enforcement_candidate_lookup(tables(names)).iter().collect();
}

// Deactivating id 0 does not free it: the next policy gets 2, and ids() lists only the active ids.
TEST(PolicyStore, IdsArePositionsAndAreNeverReused) {
  PolicyStore store;
  EXPECT_EQ(add(store, policy({"a"})), 0u);
  EXPECT_EQ(add(store, policy({"b"})), 1u);
  EXPECT_TRUE(store.deactivate(0));
  EXPECT_EQ(add(store, policy({"c"})), 2u);
  EXPECT_EQ(store.ids(), (Ids{1, 2}));
  EXPECT_EQ(store.active_count(), 2u);
}

// What every index and list of the store holds, live or not.
std::vector<Ids> filed(const PolicyStore& store) {
  std::vector<Ids> out{store.ids(), store.scope_global().stored_ids(), store.scope_source_sets().ids()};
  // Pointers to the three keyed maps let one loop walk them all.
  for (const auto* indexes : {&store.scope_by_source(), &store.by_sink(), &store.join_pushdown()})
    for (const auto& [key, index] : *indexes) out.push_back(index.stored_ids());
  for (const PolicyIndex& index : store.scope_source_sets().indexes()) out.push_back(index.stored_ids());
  return out;
}

TEST(PolicyStore, DeletedPoliciesLeaveEveryIndexAndList) {
  // Every way of filing a policy: one source (join push-down), several, a sink, none, implication groups.
  const std::vector<PolicyIr> kinds = {policy({"a"}), policy({"a", "b"}), policy({"b", "a", "c"}),
                                       policy({}, Resolution::remove(), "s"), policy({}),
                                       policy({"a"}, Resolution::kill(), "s")};
  PolicyStore store;
  std::vector<std::size_t> kept;
  // The six kinds take ids 0 to 5.
  for (const PolicyIr& kind : kinds) kept.push_back(add(store, kind));
  const std::vector<Ids> before = filed(store);
  // The number of source sets is recorded so deletions can be shown not to grow it.
  const std::size_t sets = store.scope_source_sets().sets().size();
  // 600 rounds of 6 kinds make 3600 registrations, each with a fresh id deactivated at once.
  for (int round = 0; round < 600; ++round)
    for (const PolicyIr& kind : kinds) EXPECT_TRUE(store.deactivate(add(store, kind)));
  // Above the size at which an index turns into a bitmap, and the bitmaps emptied again.
  EXPECT_EQ(filed(store), before);
  EXPECT_EQ(store.scope_source_sets().sets().size(), sets);
  // Ids 0, 1, 2 and 5 name table a as a source. The sink-only policy 3 and the global policy 4 do
  // not.
  EXPECT_EQ(store.policies_naming_table("a"), (Ids{0, 1, 2, 5}));
  // With tables a, b, c and sink s, every kept policy is in scope.
  EXPECT_EQ(scope(store, {"a", "b", "c"}, "s"), kept);

  // A set left without policies is dropped: lookups never meet it, and its number serves the next set.
  for (std::size_t id : kept) store.deactivate(id);
  EXPECT_TRUE(store.scope_by_source().empty());
  // The source-set lists are asked with the overlap flag set, which still finds nothing.
  EXPECT_TRUE(store.scope_source_sets().index_lists_for(tables({"a", "b", "c"}), true).empty());
  EXPECT_TRUE(store.policies_naming_table("a").empty());
  const std::size_t on_cd = add(store, policy({"c", "d"}));
  EXPECT_EQ(store.scope_source_sets().sets().size(), sets);
  // The order of tables in a lookup makes no difference.
  EXPECT_EQ(scope(store, {"d", "c"}), (Ids{on_cd}));
  EXPECT_TRUE(scope(store, {"a", "b", "c"}).empty());
}

TEST(PolicyStore, OneBoundOfAGroupIsEnforcedThroughRegistrationsAndDeletions) {
  // Lower bounds on sum(t.x), as (value, strict); the enforced one is the strictest, the earliest among equals.
  // (Bounds on a column itself are compared in each scope, by the dialect that reads them.)
  const std::vector<std::pair<int, bool>> bounds = {{5, true},  {10, true}, {7, true}, {10, false},
                                                    {10, true}, {3, false}, {12, false}, {12, true}};
  // A higher value is stricter. Between equal values, a strict ">" beats ">=". For example, (10,
  // true) at id 1 beats (10, false) at id 3, but not (10, true) at id 4.
  auto stricter = [&](std::size_t a, std::size_t b) {
    return bounds[a].first != bounds[b].first ? bounds[a].first > bounds[b].first
                                              : bounds[a].second && !bounds[b].second;
  };
  // Several orders of deletion: each round rotates the last one.
  std::vector<std::size_t> order = {6, 1, 7, 4, 0, 3, 2, 5};
  for (int round = 0; round < 4; ++round) {
    PolicyStore store;
    for (const auto& [value, strict] : bounds) {
      PolicyIr p = policy({"t"});
      p.constraint = fmt::format("sum(t.x) {} {}", strict ? ">" : ">=", value);
      add(store, std::move(p));
    }
    std::vector<std::size_t> live(bounds.size());
    std::iota(live.begin(), live.end(), std::size_t{0});
    for (std::size_t gone : order) {
      // live stays in id order, because erase keeps order. Replacing best only when strictly
      // stricter therefore keeps the earliest among equals. At the start that is id 7, (12, true).
      std::size_t best = live.front();
      for (std::size_t id : live)
        if (stricter(id, best)) best = id;
      // Exactly one bound of the group is a candidate at each step.
      EXPECT_EQ(store.candidate_ids_for_tables(tables({"t"})), (Ids{best})) << "round " << round;
      store.deactivate(gone);
      live.erase(std::ranges::find(live, gone));
    }
    // Once all are deleted, no candidate remains.
    EXPECT_TRUE(store.candidate_ids_for_tables(tables({"t"})).empty());
    std::rotate(order.begin(), order.begin() + 3, order.end());
  }
}

TEST(PolicyStore, CountsActivePoliciesByResolution) {
  PolicyStore store;
  add(store, policy({"a"}, Resolution::remove()));
  add(store, policy({"a"}, Resolution::kill()));
  // A UDF and a relation UDF both count toward udf_count, which gives 2. Kill has no counter of
  // its own here but counts as active.
  add(store, policy({"a"}, Resolution::udf("f")));
  add(store, policy({"a"}, Resolution::relation_udf("g")));
  add(store, policy({"a"}, Resolution::ui()));
  EXPECT_EQ(store.remove_count(), 1u);
  EXPECT_EQ(store.udf_count(), 2u);
  EXPECT_EQ(store.relation_udf_count(), 1u);
  EXPECT_EQ(store.ui_count(), 1u);
  EXPECT_EQ(store.active_count(), 5u);

  EXPECT_TRUE(store.deactivate(1));
  // A second deactivation of the same id, or of an id never registered, returns false.
  EXPECT_FALSE(store.deactivate(1));
  EXPECT_FALSE(store.deactivate(99));
  EXPECT_EQ(store.udf_count(), 1u);
  EXPECT_EQ(store.active_count(), 4u);
  for (std::size_t id : {0, 2, 3, 4}) EXPECT_TRUE(store.deactivate(id));
  // With all five gone, every counter is zero.
  EXPECT_EQ(store.remove_count() + store.udf_count() + store.relation_udf_count() + store.ui_count(), 0u);
  EXPECT_EQ(store.active_count(), 0u);
}

TEST(PolicyStore, InternsKeysByTheirNormalisedText) {
  PolicyStore store;
  // An unquoted "Orders" and a quoted "orders" normalise to one key, which both entries share.
  const std::size_t id = add(store, policy({"Orders", "\"orders\""}));
  const auto& keys = store.policies()[id]->source_keys;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], TableKey("orders"));
  EXPECT_EQ(keys[0].shared(), keys[1].shared());
  // Surrounding spaces and case are dropped before a table key is interned.
  EXPECT_EQ(store.intern_table_key(" ORDERS ").shared(), keys[0].shared());
  EXPECT_EQ(store.intern_column_key("Amount").shared(), store.intern_column_key("amount").shared());
  EXPECT_EQ(store.intern_constraint_text("a").get(), store.intern_constraint_text("a").get());
  // Constraint texts are interned by exact text, so case matters there.
  EXPECT_NE(store.intern_constraint_text("a").get(), store.intern_constraint_text("A").get());
}

TEST(PolicyStore, ScopeLookupMatchesSourcesSinkAndGlobalPolicies) {
  PolicyStore store;
  const auto on_a = add(store, policy({"a"}));
  const auto on_ab = add(store, policy({"b", "a"}));
  const auto on_abc = add(store, policy({"a", "b", "c"}));
  const auto sink_only = add(store, policy({}, Resolution::remove(), "s"));
  const auto global = add(store, policy({}));
  const auto a_to_s = add(store, policy({"a"}, Resolution::remove(), "s"));

  // Without a sink or overlap, a policy is in scope only when all its sources are among the
  // tables. a_to_s comes in through its source, and the global policy is always in.
  EXPECT_EQ(scope(store, {"a"}), (Ids{on_a, global, a_to_s}));
  EXPECT_EQ(scope(store, {"a", "b"}), (Ids{on_a, on_ab, global, a_to_s}));
  EXPECT_EQ(scope(store, {"a", "b", "c", "d"}), (Ids{on_a, on_ab, on_abc, global, a_to_s}));
  // With overlap, the source sets that merely share table a also come in.
  EXPECT_EQ(scope(store, {"a"}, std::nullopt, true), (Ids{on_a, on_ab, on_abc, global, a_to_s}));
  // The policy on a with sink s sits in two lists of the view and comes out once.
  EXPECT_EQ(scope(store, {"a"}, "s"), (Ids{on_a, sink_only, global, a_to_s}));
  // An unknown table still gets the global policy.
  EXPECT_EQ(scope(store, {"x"}), (Ids{global}));

  // Enforcement: overlap for multi-source sets, never the sink list.
  EXPECT_EQ(enforcement(store, {"a"}), (Ids{on_a, on_ab, on_abc, global, a_to_s}));
  EXPECT_EQ(enforcement(store, {"s"}), (Ids{global}));

  // The order of the table set does not matter, and the result is the same as a scope lookup
  // without a sink.
  EXPECT_EQ(store.candidate_ids_for_tables(tables({"b", "a"})), (Ids{on_a, on_ab, global, a_to_s}));
  // Sink key "S" finds policies with sink "s", and a_to_s comes in through its sink even though
  // table a is absent. Each entry pairs the id with the policy.
  auto entries = store.candidate_entries_for_scope(tables({"c"}), TableKey("S"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, sink_only);
  EXPECT_EQ(entries[0].second.sink, std::optional<std::string>("s"));
  EXPECT_EQ(entries[1].first, global);
  EXPECT_EQ(entries[2].first, a_to_s);

  // Deleted policies are never yielded, whatever list holds them.
  store.deactivate(global);
  store.deactivate(on_ab);
  EXPECT_EQ(scope(store, {"a", "b"}, "s"), (Ids{on_a, sink_only, a_to_s}));
  // Table b alone now matches only the deactivated on_ab and global policies, so nothing is
  // yielded.
  EXPECT_TRUE(store.candidate_entries_for_scope(tables({"b"}), std::nullopt).empty());
}

TEST(PolicyStore, FindsThePoliciesNamingATableInAnySchema) {
  PolicyStore store;
  add(store, policy({"main.orders", "items"}));
  add(store, policy({}, Resolution::remove(), "db.s.Orders"));
  add(store, policy({"orders"}));
  add(store, policy({"customers"}));
  // Matches the last part of a qualified name, in sources or the sink, in any case. The schema
  // part "main" matches nothing.
  EXPECT_EQ(store.policies_naming_table("orders"), (Ids{0, 1, 2}));
  EXPECT_EQ(store.policies_naming_table("items"), (Ids{0}));
  EXPECT_EQ(store.policies_naming_table("main"), (Ids{}));
  store.deactivate(2);
  EXPECT_EQ(store.policies_naming_table("orders"), (Ids{0, 1}));
}

TEST(PolicyStore, EmptyStoreYieldsNothing) {
  PolicyStore store;
  EXPECT_TRUE(scope(store, {"a"}, "s", true).empty());
  EXPECT_TRUE(enforcement(store, {"a"}).empty());
  // No lookup yields anything before a policy is registered.
  EXPECT_TRUE(store.join_pushdown_candidates(TableKey("a")).empty());
}

// Only the first and the last policy qualify. The others have a kill resolution, a sink, two
// sources or required sources. "A" normalises to a.
TEST(PolicyStore, JoinPushdownHoldsSingleSourceRemovePoliciesWithoutSinkOrRequiredSources) {
  PolicyStore store;
  const auto pushable = add(store, policy({"a"}));
  add(store, policy({"a"}, Resolution::kill()));
  add(store, policy({"a"}, Resolution::remove(), "s"));
  add(store, policy({"a", "b"}));
  PolicyIr required = policy({"a"});
  required.required_sources = {"a"};
  add(store, required);
  const auto second = add(store, policy({"A"}));

  EXPECT_EQ(store.join_pushdown_candidates(TableKey("a")), (Ids{pushable, second}));
  for (std::size_t id = 0; id < store.size(); ++id)
    EXPECT_EQ(store.policies()[id]->join_pushdown, id == pushable || id == second) << id;
  store.deactivate(pushable);
  EXPECT_EQ(store.join_pushdown_candidates(TableKey("a")), (Ids{second}));
}

TEST(PolicyStore, DeactivationReplacesTheRecordAndLeavesOldHandlesUnchanged) {
  PolicyStore store;
  const auto id = add(store, policy({"a"}));
  // A shared handle taken before deactivation.
  SharedCompiledPolicy before = store.policies()[id];
  EXPECT_TRUE(store.deactivate(id));
  // The old record still reads active, and the store's slot now holds a different, inactive one.
  EXPECT_TRUE(before->active);
  EXPECT_FALSE(store.policies()[id]->active);
  EXPECT_NE(before.get(), store.policies()[id].get());
  // The old record lives on in its handles; the store keeps nothing of it.
  EXPECT_EQ(before->policy.sources, std::vector<std::string>{"a"});
  EXPECT_TRUE(store.policies()[id]->policy.sources.empty());
  EXPECT_TRUE(store.policies()[id]->source_keys.empty());
  // live_policy gives nullptr for an id that is no longer active.
  EXPECT_EQ(store.live_policy(id), nullptr);
}

// Bounds that SQLite may compare as text (a bare column) are decided among themselves for the targets that
// compare numbers: the strictest of each direction stands for the others there, and every one stays enforced
// for SQLite. Deleting the one that stands brings back the next.
TEST(PolicyStore, BoundsOnAColumnAreSettledForTargetsThatCompareNumbers) {
  PolicyStore store;
  std::vector<std::size_t> ids;
  // Ids 0 to 6. Upper bounds are 0, 1, 2 and 6; lower bounds are 3 and 4; id 5 bounds an
  // aggregate.
  for (const char* constraint : {"t.a < 50", "t.a < 9", "t.a <= 9", "t.a > 1", "t.a > 2", "sum(t.a) > 5", "t.a < 9"}) {
    PolicyIr p = policy({"t"});
    p.constraint = constraint;
    ids.push_back(add(store, std::move(p)));
  }
  // The fourth argument true asks for the view of targets that compare numbers.
  auto on_numbers = [&] {
    Ids out;
    for (std::size_t id : store.candidate_scope_lookup(tables({"t"}), std::nullopt, false, true).iter())
      out.push_back(id);
    return out;
  };
  // The copy of "t.a < 9" (id 6) is implied everywhere; the weaker bounds only on numbers.
  EXPECT_EQ(scope(store, {"t"}), (Ids{0, 1, 2, 3, 4, 5}));
  // The strictest upper bound "< 9" at its earliest id 1, and the strictest lower bound "> 2" at
  // id 4, stand for the column bounds there. The aggregate bound 5 always stays.
  EXPECT_EQ(on_numbers(), (Ids{1, 4, 5}));
  ASSERT_TRUE(store.deactivate(1));
  // With id 1 gone, its copy 6 stands.
  EXPECT_EQ(on_numbers(), (Ids{4, 5, 6}));
  ASSERT_TRUE(store.deactivate(6));
  // Then "<= 9" at id 2 is the strictest upper bound left.
  EXPECT_EQ(on_numbers(), (Ids{2, 4, 5}));
  ASSERT_TRUE(store.deactivate(4));
  // With id 4 gone, "> 1" at id 3 stands for the lower bounds.
  EXPECT_EQ(on_numbers(), (Ids{2, 3, 5}));
  EXPECT_EQ(scope(store, {"t"}), (Ids{0, 2, 3, 5}));
}

// Registering and deleting policies again and again leaves nothing behind but each id's place: every
// deleted id holds the one retired record, the indexes hold the live policies alone, and texts registered
// again are interned once.
TEST(PolicyStore, ChurnKeepsNothingOfDeletedPolicies) {
  auto with_constraint = [](std::vector<std::string> sources, std::string constraint) {
    PolicyIr p = policy(std::move(sources));
    p.constraint = std::move(constraint);
    return p;
  };
  PolicyStore store;
  // Id 0 stays live throughout.
  add(store, with_constraint({"orders"}, "orders.amount > 0"));
  const std::vector<PolicyIr> churned = {with_constraint({"orders"}, "orders.amount < 100"),
                                         with_constraint({"orders", "items"}, "orders.id = items.id"),
                                         with_constraint({"t"}, "sum(t.x) > 5")};
  std::size_t texts_after_first_round = 0;
  for (int round = 0; round < 200; ++round) {
    for (const PolicyIr& p : churned) EXPECT_TRUE(store.deactivate(add(store, p)));
    // Interned texts are counted after the first round so that later rounds can be shown to add
    // none.
    if (round == 0) texts_after_first_round = store.constraint_texts().size();
  }
  // 200 rounds of 3 policies use ids 1 to 600, all deleted.
  EXPECT_EQ(store.size(), 1 + 200 * churned.size());
  EXPECT_EQ(store.active_count(), 1u);
  EXPECT_EQ(store.deleted_records_held(), 0u);
  // Ids 1 and 600 share one retired record.
  EXPECT_EQ(store.policies()[1].get(), store.policies().back().get());
  EXPECT_EQ(store.constraint_texts().size(), texts_after_first_round);
  EXPECT_EQ(store.ids(), (Ids{0}));
  EXPECT_TRUE(store.scope_source_sets().ids().empty());
  EXPECT_EQ(store.by_sink().size(), 0u);
  // Only the key orders remains, held by policy 0.
  EXPECT_EQ(store.scope_by_source().size(), 1u);
}

TEST(PolicyStore, BranchStoreSharesTheParentsInterners) {
  PolicyStore parent;
  add(parent, policy({"orders"}));
  // The branch starts with no policies, yet interns through the parent's interners.
  PolicyStore branch = PolicyStore::sharing_interners_of(parent);
  EXPECT_EQ(branch.size(), 0u);
  EXPECT_TRUE(scope(branch, {"orders"}).empty());
  // A key interned in the branch is the same object as the parent's key.
  EXPECT_EQ(branch.intern_table_key("ORDERS").shared(), parent.policies()[0]->source_keys[0].shared());
}

TEST(PolicyStore, RefusesARecordOutOfSequence) {
  PolicyStore store;
  PolicyStore other;
  add(other, policy({"a"}));
  add(other, policy({"b"}));
  // A copy of the record registered second in the other store.
  CompiledPolicy second = *other.policies()[1];
  // Appended as the first record of an empty store, it is refused with code "invariant_violation",
  // and the store stays empty.
  auto refused = store.append(std::move(second));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "invariant_violation");
  EXPECT_EQ(store.size(), 0u);
  EXPECT_TRUE(store.ids().empty());
}

}  // namespace
}  // namespace lumaret
