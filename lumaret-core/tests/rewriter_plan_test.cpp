// Which policies apply to a scope, and the row-level form of their constraints.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "catalog.hpp"
#include "policy_store/policy_store.hpp"
#include "rewriter/aggregates.hpp"
#include "rewriter/plan/applicability.hpp"
#include "sql/render.hpp"
#include "sql_fixtures.hpp"

namespace lumaret::rewriter {
namespace {

PolicyIr policy(std::vector<std::string> sources, std::string constraint, std::optional<std::string> sink = {},
                std::vector<std::string> required = {}) {
  PolicyIr p;
  p.sources = std::move(sources);
  p.constraint = std::move(constraint);
  p.sink = std::move(sink);
  p.required_sources = std::move(required);
  return p;
}

TableKeySet keys(std::initializer_list<const char*> names) {
  TableKeySet set;
  for (const char* name : names) set.insert(TableKey(name));
  return set;
}

PolicyApplicability applicability(const PolicyIr& p, const TableKeySet& tables, std::optional<std::string> sink,
                                  bool overlap = false) {
  PolicyStore store;
  EXPECT_TRUE(store.register_maybe_parsed(p, std::nullopt).has_value());
  std::optional<TableKey> sink_key;
  if (sink) sink_key = TableKey(*sink);
  return compiled_policy_applicability(*store.live_policy(0), tables, sink_key, overlap);
}

TEST(Applicability, SourcesSinksAndRequiredSources) {
  using enum PolicyApplicability;
  EXPECT_EQ(applicability(policy({}, "1 = 1"), {}, std::nullopt), Applicable);
  EXPECT_EQ(applicability(policy({"a", "b"}, "a.x = b.y"), keys({"a"}), std::nullopt), NotApplicable);
  EXPECT_EQ(applicability(policy({"a", "b"}, "a.x = b.y"), keys({"a"}), std::nullopt, true), Applicable);
  EXPECT_EQ(applicability(policy({"a"}, "a.x > 1"), keys({"b"}), std::nullopt, true), NotApplicable);
  EXPECT_EQ(applicability(policy({"a"}, "a.x > 1", "z"), keys({"a"}), std::nullopt), NotApplicable);
  EXPECT_EQ(applicability(policy({"a"}, "a.x > 1", "z"), keys({"a"}), "w"), NotApplicable);
  EXPECT_EQ(applicability(policy({"a", "b"}, "a.x > 1", "Z", {"b"}), keys({"a", "b"}), "z"), Applicable);
  EXPECT_EQ(applicability(policy({"a", "b"}, "a.x > 1", "z", {"b"}), keys({"a"}), "z"), ForcedFalse);
  EXPECT_EQ(applicability(policy({"a", "b"}, "a.x > 1", "z", {"b"}), keys({"b"}), "z"), NotApplicable);
}

TEST(ResolveScopePolicies, CountsSkipsAndPrunesDominatedRemovePolicies) {
  PolicyStore store;
  for (const char* constraint : {"sum(t.x) > 5", "sum(t.x) > 10", "t.y < 3", "t.z = 1"})
    ASSERT_TRUE(store.register_maybe_parsed(policy({"t"}, constraint), std::nullopt).has_value());
  // sum(t.x) > 5 is implied by sum(t.x) > 10 from its registration on: no candidate.
  ScopePolicies scope = resolve_scope_policies(store, keys({"t"}), std::nullopt, false, {2}, {2, 3}, {});
  EXPECT_EQ(scope.diagnostics.candidate_policies, 3u);
  EXPECT_EQ(scope.diagnostics.skipped_pushdown, 1u);
  EXPECT_EQ(scope.diagnostics.skipped_exists_handled, 1u);
  EXPECT_EQ(scope.diagnostics.applicable_policies, 1u);
  EXPECT_EQ(scope.diagnostics.dominated_policies, 0u);
  ASSERT_EQ(scope.applicable.size(), 1u);
  EXPECT_EQ(scope.applicable[0].policy_id, 1u);
  EXPECT_EQ(scope.found_applicable, (PolicyIdSet{1}));
  // Deleting the stricter bound brings the weaker one back.
  ASSERT_TRUE(store.deactivate(1));
  scope = resolve_scope_policies(store, keys({"t"}), std::nullopt, false, {2}, {2, 3}, {});
  ASSERT_EQ(scope.applicable.size(), 1u);
  EXPECT_EQ(scope.applicable[0].policy_id, 0u);
}

TEST(ResolveScopePolicies, ColumnBoundsAreSettledInTheStoreOrMeetInTheScope) {
  PolicyStore store;
  for (const char* constraint : {"t.x < 10", "t.x < 9"})
    ASSERT_TRUE(store.register_maybe_parsed(policy({"t"}, constraint), std::nullopt).has_value());
  auto catalog = [](std::string_view type) {
    auto snapshot = read_catalog_snapshot(
        fmt::format(R"({{"tables": {{"t": {{"columns": ["x"], "types": {{"x": "{}"}}}}}}}})", type));
    EXPECT_TRUE(snapshot.has_value());
    return TableCatalog::from_snapshot(snapshot.value_or(CatalogSnapshot{}));
  };
  const TableCatalog typed = catalog("INTEGER");
  const TableCatalog text = catalog("VARCHAR(10)");
  // SQLite compares a column of TEXT affinity, or of a type it is not told, with a number as text: there both
  // bounds are candidates and the scope asks the catalog. Every other database compares numbers, and the
  // store has settled the bounds for it: the weaker one is no candidate.
  struct Case {
    ComparisonTarget target;
    std::size_t candidates;
    std::size_t kept;
  };
  for (const Case& c : {Case{{SqlDialect::DuckDb, nullptr}, 1, 1}, Case{{SqlDialect::Postgres, &text}, 1, 1},
                        Case{{SqlDialect::Sqlite, &typed}, 2, 1}, Case{{SqlDialect::Sqlite, nullptr}, 2, 2},
                        Case{{SqlDialect::Sqlite, &text}, 2, 2}}) {
    ScopePolicies scope = resolve_scope_policies(store, keys({"t"}), std::nullopt, false, {}, {}, c.target);
    EXPECT_EQ(scope.diagnostics.candidate_policies, c.candidates) << c.target.dialect.name();
    ASSERT_EQ(scope.applicable.size(), c.kept) << c.target.dialect.name();
    EXPECT_EQ(scope.applicable.back().policy_id, 1u);
  }
}

TEST(StatementSummary, OneRecordPerSelectInPreOrder) {
  PolicyStore store;
  ASSERT_TRUE(store.register_maybe_parsed(policy({"t"}, "t.x > 5"), std::nullopt).has_value());
  StatementRewriteSummary summary =
      plan_statement_rewrite_summary(store, testing::parse_statement_ok("SELECT * FROM u WHERE id IN (SELECT id FROM t)"));
  ASSERT_EQ(summary.scope_diagnostics.size(), 2u);
  EXPECT_EQ(summary.scope_diagnostics[0].candidate_policies, 0u);
  EXPECT_EQ(summary.scope_diagnostics[1].applicable_policies, 1u);
}

std::string scan(const char* constraint, std::vector<std::string> sources, const AliasByBase& aliases,
                 std::optional<std::string> sink = {}) {
  RewriteContext context;
  context.sink_table = std::move(sink);
  auto out = scan_policy_expr(testing::parse_expr_ok(constraint), sources, context, aliases, false);
  return out ? sql::render_expr(*out) : out.error().to_string();
}

TEST(ScanPolicyExpr, RowLevelFormsAndRefusals) {
  AliasByBase o = AliasByBase::single("orders", "o");
  const std::string partial_push = "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: ";
  // Each row is a group of one: an aggregate reads the row's own value.
  EXPECT_EQ(scan("sum(o.amount) < 1000", {"orders"}, o), "o.amount < 1000");
  EXPECT_EQ(scan("sum(o.amount) / count(o.amount) < 600", {"orders"}, o), "o.amount < 600");
  // An aggregate without a row-level form is refused, never checked over the whole table.
  EXPECT_EQ(scan("median(o.amount) > 5", {"orders"}, o), "o.amount > 5");
  EXPECT_EQ(scan("stddev(o.amount) > 5", {"orders"}, o), partial_push + "stddev(o.amount)");
  EXPECT_EQ(scan("stddev(o.amount) > 5", {"orders"}, o, "sink"), partial_push + "stddev(o.amount)");
  EXPECT_EQ(scan("sum(o.amount) FILTER (WHERE o.id > 1) < 5", {"orders"}, o),
            "unsupported query form: policy condition sum(o.amount) FILTER (WHERE o.id > 1) < 5 has no form that a "
            "single row can be checked by");
  // A row that does not aggregate is a group of one: NOT UNIQUE holds for it when its value is NULL.
  EXPECT_EQ(scan("count(DISTINCT t.c) != 1", {"t"}, {}), "CASE WHEN t.c IS NULL THEN 0 ELSE 1 END <> 1");
}

}  // namespace
}  // namespace lumaret::rewriter
