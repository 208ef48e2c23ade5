/*
 * Tests the engine object end to end: registering and deleting policies, compiling a policy list
 * into a batch and publishing it whole or in slices, syncing a catalog snapshot, building branch
 * views, the UI follow-up cell and the per-statement rewrite summary. Compiling and publishing are
 * separate steps. Compiling reads the engine without changing its store. Publishing is refused
 * once the engine has changed since the batch was compiled. Two helpers build a policy from its
 * parts and list the store's constraints in order, so assertions check both content and order.
 */
#include "rewriter/rewriter.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// Only sources, constraint and sink are set; every other field keeps its default, and the default
// on_fail is what the delete test below matches as Resolution::remove().
PolicyIr policy(std::vector<std::string> sources, std::string constraint,
                std::optional<std::string> sink = std::nullopt) {
  PolicyIr p;
  p.sources = std::move(sources);
  p.constraint = std::move(constraint);
  p.sink = std::move(sink);
  return p;
}

// Walks engine.policies() in store order, so a comparison also checks which policy was removed and
// that the rest kept their order.
std::vector<std::string> constraints(const LumaretRewriter& engine) {
  std::vector<std::string> out;
  for (const PolicyIr& p : engine.policies()) out.push_back(p.constraint);
  return out;
}

TEST(LumaretRewriter, StartsEmptyWithDuckDbBuiltins) {
  LumaretRewriter engine;
  EXPECT_EQ(engine.store.active_count(), 0u);
  EXPECT_FALSE(engine.catalog.loaded());
  EXPECT_EQ(engine.dialect, SqlDialect::DuckDb);
  EXPECT_TRUE(engine.registry.is_aggregate_name("sum"));
  EXPECT_EQ(engine.last_rewrite_stats(), RewriteStats{});
  EXPECT_TRUE(engine.last_statement_rewrite_summary().scope_diagnostics.empty());
  EXPECT_EQ(engine.last_ui_followup_sql(), std::nullopt);
}

// The three policies get ids 0, 1 and 2; only the second one has a sink.
TEST(LumaretRewriter, DeletesTheFirstMatchingActivePolicy) {
  LumaretRewriter engine;
  ASSERT_TRUE(engine.register_policy(policy({"a"}, "a.x > 1")).has_value());
  ASSERT_TRUE(engine.register_policy(policy({"b"}, "b.x > 1", "out")).has_value());
  ASSERT_TRUE(engine.register_policy(policy({"c"}, "c.x > 1")).has_value());

  // A filter that gives nothing deletes nothing.
  EXPECT_FALSE(engine.delete_policy({}).has_value());
  EXPECT_EQ(engine.store.active_count(), 3u);

  // Sink matching is exact here: "OUT" does not match the stored "out".
  EXPECT_EQ(engine.delete_policy({.sink = "OUT"}), false);
  // Every field a filter gives must hold for the same policy; "a" has no sink and "b" does not
  // read "a", so nothing matches.
  EXPECT_EQ(engine.delete_policy({.sources = std::vector<std::string>{"a"}, .sink = "out"}), false);
  // Only the first match is removed, so the repeated call finds nothing.
  EXPECT_EQ(engine.delete_policy({.sink = "out"}), true);
  EXPECT_EQ(engine.delete_policy({.sink = "out"}), false);
  EXPECT_EQ(constraints(engine), (std::vector<std::string>{"a.x > 1", "c.x > 1"}));
  // Both "a" and "c" carry the default remove resolution; only "a", the earlier one, is deleted.
  EXPECT_EQ(engine.delete_policy({.on_fail = Resolution::remove()}), true);
  EXPECT_EQ(constraints(engine), (std::vector<std::string>{"c.x > 1"}));
}

// Lists long enough to be shared among threads, and short ones, with the refused policy at the start of a
// share, inside one, in the last one, or nowhere.
TEST(LumaretRewriter, CompilesAListUpToItsFirstRefusalAndPublishesTheRecordsBeforeIt) {
  // count is the list length; refused is the index of the one unparsable constraint, or none.
  struct Case {
    std::size_t count;
    std::optional<std::size_t> refused;
  };
  for (const Case& c : {Case{3, 1}, Case{3, std::nullopt}, Case{9000, 0}, Case{9000, 4500}, Case{9000, 6751},
                        Case{9000, 8999}, Case{9000, std::nullopt}}) {
    LumaretRewriter engine;
    // This policy takes id 0, so the batch's records are expected from id 1 onward.
    ASSERT_TRUE(engine.register_policy(policy({"t"}, "t.x > -1")).has_value());
    std::vector<PolicyIr> policies;
    for (std::size_t i = 0; i < c.count; ++i)
      policies.push_back(policy({"t" + std::to_string(i % 7)}, i == c.refused ? "t.x >" : "t" + std::to_string(i % 7) +
                                                                                        ".x > " + std::to_string(i)));
    CompiledPolicyBatch batch = engine.compile_policies(std::move(policies));
    // Compiling changes nothing.
    EXPECT_EQ(engine.store.size(), 1u);
    // For example, Case{9000, 4500} keeps records 0..4499, and with the pre-registered policy the
    // store holds 4501 active policies.
    const std::size_t kept = c.refused.value_or(c.count);
    ASSERT_EQ(batch.records.size(), kept) << c.count;
    EXPECT_EQ(batch.refused.has_value(), c.refused.has_value());
    // refused->first is the list index of the refused policy, not a store id.
    if (batch.refused) EXPECT_EQ(batch.refused->first, *c.refused);
    ASSERT_TRUE(engine.publish(std::move(batch)).has_value());
    EXPECT_EQ(engine.store.active_count(), kept + 1);
    // Ids follow the store's, in list order; keys brought by any share are the store's own.
    for (std::size_t i = 0; i < kept; ++i) {
      const CompiledPolicy& record = *engine.store.policies()[i + 1];
      ASSERT_EQ(record.id, i + 1);
      EXPECT_EQ(record.policy.constraint, "t" + std::to_string(i % 7) + ".x > " + std::to_string(i));
      // table_keys maps a table name to the key the store owns for it; a record's key must equal
      // that entry.
      EXPECT_EQ(engine.store.table_keys().at(record.source_keys[0].as_str()), record.source_keys[0]);
    }
    EXPECT_EQ(engine.store.ids().size(), kept + 1);
  }
}

TEST(LumaretRewriter, ABatchIsPublishedInSlices) {
  LumaretRewriter engine;
  std::vector<PolicyIr> policies;
  for (int i = 0; i < 10; ++i) policies.push_back(policy({"t" + std::to_string(i)}, "t" + std::to_string(i) + ".x > 1"));
  CompiledPolicyBatch batch = engine.compile_policies(std::move(policies));
  // Each call publishes up to 4 records and returns true while some remain, so the ids reach 4, 8
  // and 10 with results true, true and false.
  for (std::size_t published : {4u, 8u, 10u}) {
    auto more = engine.publish_some(batch, 4);
    ASSERT_TRUE(more.has_value());
    EXPECT_EQ(*more, published < 10);
    EXPECT_EQ(engine.store.ids().size(), published);
    // The keys came with the first slice.
    EXPECT_TRUE(engine.store.table_keys().contains("t9"));
  }
  // A fully published batch publishes nothing more and reports no remainder.
  EXPECT_EQ(engine.publish_some(batch, 4), false);
  EXPECT_EQ(engine.store.size(), 10u);
}

// The batch is compiled against the empty engine; the registration in between makes it stale.
TEST(LumaretRewriter, APublicationOnAChangedEngineIsRefused) {
  LumaretRewriter engine;
  CompiledPolicyBatch batch = engine.compile_policies({policy({"a"}, "a.x > 1")});
  ASSERT_TRUE(engine.register_policy(policy({"b"}, "b.x > 1")).has_value());
  auto published = engine.publish(std::move(batch));
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().code(), "invariant_violation");
  // The refused publication adds nothing; only the policy registered directly is there.
  EXPECT_EQ(constraints(engine), (std::vector<std::string>{"b.x > 1"}));
}

TEST(LumaretRewriter, CatalogSyncSetsDialectAndRebuildsTheRegistry) {
  LumaretRewriter engine;
  ASSERT_TRUE(engine.declare_aggregate("host_agg", std::nullopt, AggregateClassification::UnknownCustom));

  CatalogSnapshot snapshot;
  // With no dialect in the snapshot, the engine keeps its DuckDb default.
  snapshot.dialect = std::nullopt;
  snapshot.aggregate_functions.push_back(AggregateFunctionSnapshot{.name = "catalog_agg"});
  ASSERT_TRUE(engine.apply_catalog_snapshot(snapshot).has_value());
  EXPECT_TRUE(engine.catalog.loaded());
  EXPECT_EQ(engine.dialect, SqlDialect::DuckDb);
  EXPECT_TRUE(engine.registry.is_aggregate_name("catalog_agg"));
  EXPECT_TRUE(engine.registry.is_aggregate_name("host_agg"));  // the host's declarations outlive a sync

  // Surrounding spaces and letter case are ignored when the name is matched: " PostgreSQL "
  // selects Postgres.
  snapshot.dialect = " PostgreSQL ";
  ASSERT_TRUE(engine.apply_catalog_snapshot(snapshot).has_value());
  EXPECT_EQ(engine.dialect, SqlDialect::Postgres);

  // A name that names no dialect is refused and changes nothing.
  snapshot.dialect = "no such dialect";
  snapshot.tables.clear();
  auto refused = engine.apply_catalog_snapshot(snapshot);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "unsupported_dialect");
  EXPECT_EQ(engine.dialect, SqlDialect::Postgres);
}

// A branch holds only the entries it is given, in the given order, with its own dialect and its
// own summary.
TEST(LumaretRewriter, BranchEnginesHoldTheirEntriesOnly) {
  LumaretRewriter engine;
  engine.registry.register_user_aggregate("host_agg", std::nullopt, AggregateClassification::UnknownCustom);
  ASSERT_TRUE(engine.register_policy(policy({"a"}, "a.x > 1")).has_value());
  ASSERT_TRUE(engine.register_policy(policy({"b"}, "b.x > 1")).has_value());
  ASSERT_TRUE(engine.register_policy(policy({"c"}, "sum(c.x) > 1")).has_value());
  // Records one scope on the parent, so the checks below show the branch starts without it and the
  // parent keeps it.
  engine.statement_summary().record_scope({});

  std::vector<BranchPolicyEntry> entries;
  // Entries for ids 2 and 0 in that order; the branch lists them as "sum(c.x) > 1" and then "a.x >
  // 1", and leaves out id 1.
  for (std::size_t id : {2u, 0u}) {
    auto entry = branch_entry(engine.store, id, engine.store.policies()[id]->policy, std::nullopt);
    ASSERT_TRUE(entry.has_value());
    entries.push_back(std::move(*entry));
  }
  auto branch = engine.with_branch_view(std::move(entries), engine.catalog, SqlDialect::Postgres);
  ASSERT_TRUE(branch.has_value());
  LumaretRewriter& b = **branch;
  EXPECT_EQ(constraints(b), (std::vector<std::string>{"sum(c.x) > 1", "a.x > 1"}));
  EXPECT_EQ(b.dialect, SqlDialect::Postgres);
  // The aggregate registered on the parent is not carried into the branch's registry.
  EXPECT_FALSE(b.registry.is_aggregate_name("host_agg"));
  EXPECT_TRUE(b.last_statement_rewrite_summary().scope_diagnostics.empty());
  EXPECT_EQ(engine.last_statement_rewrite_summary().scope_diagnostics.size(), 1u);
  EXPECT_EQ(engine.store.size(), 3u);
}

TEST(UiFollowupCell, TakeEmptiesTheCell) {
  UiFollowupCell cell;
  cell.set("UPDATE t SET x = 1");
  EXPECT_EQ(cell.take(), "UPDATE t SET x = 1");
  EXPECT_EQ(cell.take(), std::nullopt);
}

TEST(StatementRewriteSummary, AggregateAndJson) {
  StatementRewriteSummary summary;
  // An empty summary aggregates to all-zero counts and no warnings.
  EXPECT_EQ(summary.aggregate(), ScopePlanDiagnostics{});
  summary.scope_diagnostics.push_back({.warnings = {"w1"}, .candidate_policies = 2, .applicable_policies = 1});
  summary.scope_diagnostics.push_back({.warnings = {"w2"}, .candidate_policies = 1, .dominated_policies = 1,
                                       .emitted_policy_actions = 4});
  // Counts are summed across scopes, for example candidates 2 + 1 = 3, and warnings are
  // concatenated in scope order.
  ScopePlanDiagnostics total = summary.aggregate();
  EXPECT_EQ(total.candidate_policies, 3u);
  EXPECT_EQ(total.applicable_policies, 1u);
  EXPECT_EQ(total.dominated_policies, 1u);
  EXPECT_EQ(total.emitted_policy_actions, 4u);
  EXPECT_EQ(total.warnings, (std::vector<std::string>{"w1", "w2"}));
  // The JSON lists every counter, zeros included, in a fixed key order, followed by the warnings.
  EXPECT_EQ(summary.to_json().dump(),
            R"({"scope_diagnostics":[{"candidate_policies":2,"applicable_policies":1,"dominated_policies":0,)"
            R"("skipped_pushdown":0,"skipped_exists_handled":0,"emitted_policy_actions":0,"warnings":["w1"]},)"
            R"({"candidate_policies":1,"applicable_policies":0,"dominated_policies":1,"skipped_pushdown":0,)"
            R"("skipped_exists_handled":0,"emitted_policy_actions":4,"warnings":["w2"]}]})");
}

}  // namespace
}  // namespace lumaret
