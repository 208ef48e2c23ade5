/*
 * Checks what a PolicyStore records when a policy is registered: its parsed expression, referenced
 * columns, per-source conjuncts, dimension join plan, threshold and semiring summary. It also
 * checks later calls: finalize_policy_scan_ready, constraint_expr, deactivate and branch
 * registration. policy and add build a PolicyIr and register it with no pre-parsed constraint,
 * returning the stored compiled policy. columns, local and printed turn results into strings for
 * comparison.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sqlkit/printer.hpp>

#include "aggregate_registry.hpp"
#include "policy_store/compile.hpp"
#include "policy_store/policy_store.hpp"
#include "rewrite_stats.hpp"
#include "sql/expr.hpp"

namespace lumaret {
namespace {

PolicyIr policy(std::vector<std::string> sources, std::string constraint, Resolution on_fail = Resolution::remove()) {
  PolicyIr p;
  p.sources = std::move(sources);
  p.constraint = std::move(constraint);
  p.on_fail = std::move(on_fail);
  return p;
}

// The reference points at the object the store holds now; finalize_policy_scan_ready swaps in a
// new object, so an earlier reference keeps showing the old state.
const CompiledPolicy& add(PolicyStore& store, PolicyIr p) {
  auto id = store.register_maybe_parsed(std::move(p), std::nullopt);
  EXPECT_TRUE(id.has_value());
  return *store.policies().at(id.value_or(0));
}

std::vector<std::string> columns(const CompiledPolicy& p) {
  std::vector<std::string> out;
  for (const auto& [table, column] : p.referenced_columns) out.push_back(table.as_str() + "." + column.as_str());
  return out;
}

std::vector<std::string> local(const CompiledPolicy& p) {
  // "none" tells a policy with no conjunct map apart from one with an empty map.
  if (!p.source_local_conjuncts) return {"none"};
  std::vector<std::string> out;
  for (const auto& [key, expr] : *p.source_local_conjuncts) out.push_back(key.as_str() + ": " + sqlkit::to_sql(expr));
  return out;
}

std::string printed(const std::optional<sqlkit::Expr>& e) { return e ? sqlkit::to_sql(*e) : "none"; }

using Lines = std::vector<std::string>;

// An unparseable constraint is still registered, active and found for its source table. Its
// semiring entry is "unparseable::" followed by the text, with zero aggregates.
TEST(CompiledPolicy, AConstraintThatDoesNotParseIsRegisteredWithoutExpression) {
  PolicyStore store;
  const CompiledPolicy& p = add(store, policy({"a"}, "sum(a.x) >"));
  EXPECT_TRUE(p.active);
  EXPECT_FALSE(p.compiled.has_value());
  EXPECT_TRUE(p.referenced_columns.empty());
  EXPECT_TRUE(p.constraint_source_keys.empty());
  EXPECT_FALSE(p.semiring.is_semiring);
  EXPECT_EQ(p.semiring.aggregate_count, 0u);
  EXPECT_EQ(p.semiring.non_distributive, Lines{"unparseable::sum(a.x) >"});
  TableKeySet a{TableKey("a")};
  EXPECT_EQ(store.candidate_ids_for_tables(a), std::vector<std::size_t>{p.id});
}

TEST(CompiledPolicy, ReferencedColumnsAreDistinctSortedAndResolvedToTheirTables) {
  PolicyStore store;
  // A.X and a.x fold into one entry, and the result is sorted by table then column.
  EXPECT_EQ(columns(add(store, policy({"b", "a"}, "a.x > 1 AND b.y < A.X AND max(b.y) > 2"))), (Lines{"a.x", "b.y"}));

  PolicyIr aliased = policy({"orders"}, "o.amount > 1 AND \"O\".Amount < 9 AND _output_.total > 0");
  aliased.source_aliases = {{"o", "orders"}};
  // The alias o and the quoted "O" both resolve to orders, and _output_.total sorts before them.
  EXPECT_EQ(columns(add(store, aliased)), (Lines{"_output_.total", "orders.amount"}));

  EXPECT_EQ(columns(add(store, policy({"s.orders"}, "s.orders.amount > 1"))), (Lines{"s.orders.amount"}));
}

// Conjuncts are split per source only under kill or remove. A dimension table, a sink or
// required_sources each turn the split off.
TEST(CompiledPolicy, SourceLocalConjunctsOnlyForSplittableMultiSourcePolicies) {
  PolicyStore store;
  const std::string constraint = "a.x > 1 AND b.y < 5";
  EXPECT_EQ(local(add(store, policy({"a", "b"}, constraint, Resolution::kill()))), (Lines{"a: a.x > 1", "b: b.y < 5"}));
  EXPECT_EQ(local(add(store, policy({"a", "b"}, constraint))), (Lines{"a: a.x > 1", "b: b.y < 5"}));
  for (const Resolution& other : {Resolution::ui(), Resolution::udf("f"), Resolution::relation_udf("g")})
    EXPECT_EQ(local(add(store, policy({"a", "b"}, constraint, other))), Lines{"none"}) << other.debug();

  PolicyIr with_dimension = policy({"a", "b"}, constraint);
  with_dimension.dimension_tables = {"d"};
  EXPECT_EQ(local(add(store, with_dimension)), Lines{"none"});
  PolicyIr with_sink = policy({"a", "b"}, constraint);
  with_sink.sink = "s";
  EXPECT_EQ(local(add(store, with_sink)), Lines{"none"});
  PolicyIr with_required = policy({"a", "b"}, constraint);
  with_required.required_sources = {"a"};
  EXPECT_EQ(local(add(store, with_required)), Lines{"none"});

  // Schema-qualified sources keep their conjuncts.
  const CompiledPolicy& qualified = add(store, policy({"s.orders", "b"}, "s.orders.amount > 1 AND b.y < 5"));
  EXPECT_EQ(local(qualified), (Lines{"s.orders: s.orders.amount > 1", "b: b.y < 5"}));
  ASSERT_EQ(qualified.constraint_source_keys.size(), 2u);
  // constraint_source_keys puts b first, while the conjunct list keeps the constraint's order with
  // s.orders first.
  EXPECT_EQ(qualified.constraint_source_keys[0], TableKey("b"));
  // The stored keys are the store's own.
  EXPECT_EQ(qualified.source_local_conjuncts->front().first.shared(), qualified.source_keys[0].shared());
}

TEST(CompiledPolicy, DimensionPolicyCarriesItsJoinPlan) {
  PolicyStore store;
  PolicyIr p = policy({"s"}, "count(*) > 0 AND d.k = s.k");
  p.dimension_tables = {"d"};
  const CompiledPolicy& compiled = add(store, p);
  ASSERT_TRUE(compiled.dimension_plan != nullptr);
  ASSERT_EQ(compiled.dimension_plan->joins.size(), 1u);
  EXPECT_EQ(sqlkit::to_sql(compiled.dimension_plan->joins.begin()->second), "d.k = s.k");
  // Without dimension_tables the same join predicate yields no plan.
  EXPECT_EQ(add(store, policy({"s"}, "d.k = s.k")).dimension_plan, nullptr);
}

TEST(CompiledPolicy, RemovePoliciesGetTheirThreshold) {
  PolicyStore store;
  const auto& threshold = add(store, policy({"a"}, "sum(a.x) > 10")).threshold;
  ASSERT_TRUE(threshold.has_value());
  EXPECT_EQ(threshold->value, 10.0);
  // A row-level conjunct next to the aggregate comparison leaves no threshold.
  EXPECT_FALSE(add(store, policy({"a"}, "sum(a.x) > 10 AND a.y < 3")).threshold.has_value());
}

TEST(CompiledPolicy, ScanReadyFormIsStoredForDistributiveAggregatesOnly) {
  PolicyStore store;
  const AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  const std::size_t summed = add(store, policy({"a"}, "sum(a.x) > 10")).id;
  const std::size_t row_level = add(store, policy({"a"}, "a.x > 10")).id;
  const std::size_t median = add(store, policy({"a"}, "median(a.x) > 10")).id;
  const std::size_t unique = add(store, policy({"a"}, "UNIQUE a.c")).id;
  // The same text as summed, but deactivated, so it only shows that inactive policies are skipped.
  const std::size_t deleted = add(store, policy({"a"}, "sum(a.x) > 10")).id;
  store.deactivate(deleted);

  SharedCompiledPolicy before = store.policies()[summed];
  // Id 99 is past the five registered policies and is passed on purpose; the size check below
  // shows it adds nothing.
  for (std::size_t id : {summed, row_level, median, unique, deleted, std::size_t{99}})
    finalize_policy_scan_ready(store, id, registry);

  // sum(a.x) > 10 becomes the per-row a.x > 10, while median, UNIQUE, row-level and deactivated
  // policies get none.
  EXPECT_EQ(printed(store.policies()[summed]->scan_ready_expr), "a.x > 10");
  EXPECT_EQ(printed(before->scan_ready_expr), "none");
  for (std::size_t id : {row_level, median, unique, deleted})
    EXPECT_EQ(printed(store.policies()[id]->scan_ready_expr), "none") << id;
  EXPECT_EQ(store.size(), 5u);
}

TEST(CompiledPolicy, ConstraintExprParsesOnlyWhenNoLiveCompiledExpressionExists) {
  PolicyStore store;
  const std::size_t live = add(store, policy({"a"}, "a.x > 1")).id;
  const std::size_t broken = add(store, policy({"a"}, "a.x >")).id;
  const std::size_t deleted = add(store, policy({"a"}, "a.y > 2")).id;
  store.deactivate(deleted);
  RewriteStatsCell stats;

  // A live policy with a compiled expression returns it, ignores the given text and counts no
  // parse.
  EXPECT_EQ(printed(store.constraint_expr(live, "ignored", &stats).value()), "a.x > 1");
  EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 0u);
  EXPECT_EQ(printed(store.constraint_expr(deleted, "a.y > 3", &stats).value()), "a.y > 3");
  EXPECT_FALSE(store.constraint_expr(broken, "a.x >", &stats).has_value());
  // The deleted and broken calls each parsed the given text, hence 2; the broken call's text still
  // fails.
  EXPECT_EQ(stats.snapshot().policy_constraints_parsed_during_rewrite, 2u);
  // A null stats pointer is accepted, and broken's stored expression is ignored in favour of the
  // given text.
  EXPECT_TRUE(store.constraint_expr(broken, "a.x > 5", nullptr).has_value());
}

TEST(CompiledPolicy, SemiringSummaries) {
  // Without aggregates the analysis equals a default SemiringAnalysis.
  EXPECT_EQ(semiring_for_constraint("a.x > 1"), SemiringAnalysis{});
  const SemiringAnalysis broken = semiring_for_constraint("a.x >");
  EXPECT_EQ(broken.non_distributive, Lines{"unparseable::a.x >"});
  EXPECT_FALSE(broken.is_semiring);

  PolicyStore store;
  add(store, policy({"a"}, "sum(a.x) > 1"));
  add(store, policy({"a"}, "median(a.y) > 1 AND count(*) > 2"));
  add(store, policy({"b"}, "string_agg(b.s, ',') = 'x'"));
  std::size_t counted = 0;
  // Only the two policies on a are counted; their aggregates are sum, median and count, so three,
  // and only median is non-distributive.
  const SemiringAnalysis merged =
      merge_semiring(store.candidate_scope_lookup(TableKeySet{TableKey("a")}, std::nullopt, false).iter(), counted, store);
  EXPECT_EQ(counted, 2u);
  EXPECT_EQ(merged.aggregate_count, 3u);
  EXPECT_FALSE(merged.is_semiring);
  EXPECT_EQ(merged.non_distributive, Lines{"median(a.y)"});
}

TEST(CompiledPolicy, BranchPoliciesKeepTheGivenExpression) {
  PolicyStore store;
  auto given = sql::parse_projection_expr("a.x > 2").value();
  // The stored expression is the given a.x > 2 while the text stays a.x > 1, and the policy is
  // listed for join pushdown on a.
  auto id = store.register_branch_policy(policy({"a"}, "a.x > 1"), given);
  ASSERT_TRUE(id.has_value());
  const CompiledPolicy& branch = *store.policies()[*id];
  ASSERT_TRUE(branch.compiled.has_value());
  EXPECT_EQ(sqlkit::to_sql(branch.compiled->expr), "a.x > 2");
  EXPECT_EQ(*branch.compiled->text, "a.x > 1");
  EXPECT_TRUE(branch.join_pushdown);
  EXPECT_EQ(store.join_pushdown_candidates(TableKey("a")), std::vector<std::size_t>{*id});
}

}  // namespace
}  // namespace lumaret
