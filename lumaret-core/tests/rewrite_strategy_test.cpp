/*
 * Tests LumaretRewriter's pipeline from start to finish. It covers pass-through when no policy is
 * active, refusal of statement forms no engine handles, schema-qualified names that may hide a
 * policy table, and how statistics and summary cells persist between calls. It also tests how a
 * RewriteRequest (candidate count, statement kind, aggregation class, aggregate summary, options)
 * decides whether the full-push or partial-push engine takes the statement.
 */
#include "rewrite_strategy.hpp"

#include <string>

#include <gtest/gtest.h>

#include "full_push.hpp"
#include "parser.hpp"
#include "partial_push.hpp"
#include "rewriter/rewriter.hpp"

namespace lumaret {
namespace {

// The default constraint "1 = 1" is always true, so a rewrite that enforces the policy shows up in
// the output as a visible WHERE 1 = 1 without changing which rows come back.
PolicyIr policy(std::vector<std::string> sources, Resolution on_fail = Resolution::remove(),
                std::string constraint = "1 = 1") {
  PolicyIr p;
  p.sources = std::move(sources);
  p.constraint = std::move(constraint);
  p.on_fail = std::move(on_fail);
  return p;
}

void add(LumaretRewriter& engine, PolicyIr p) { ASSERT_TRUE(engine.register_policy(std::move(p)).has_value()); }

// The error's kind code and display text, or "ok".
std::string outcome(const std::expected<std::string, RewriteError>& result) {
  if (result) return "ok: " + *result;
  return std::string(result.error().code()) + ": " + result.error().to_string();
}

// Options with only use_partial_push set, to request the partial-push engine.
RewriteOptions partial_push() {
  RewriteOptions options;
  options.use_partial_push = true;
  return options;
}

// With no active policy, even unparseable text comes back unchanged. A deleted policy no longer
// counts as active, so the same holds after the deletion.
TEST(RewritePipeline, WithoutActivePoliciesTheTextIsNotEvenParsed) {
  LumaretRewriter engine;
  EXPECT_EQ(outcome(engine.rewrite("not sql ((")), "ok: not sql ((");
  add(engine, policy({"orders"}));
  ASSERT_TRUE(engine.delete_policy(PolicyDeleteFilter{.sources = std::vector<std::string>{"orders"}}).value());
  EXPECT_EQ(outcome(engine.rewrite("not sql ((")), "ok: not sql ((");
}

TEST(RewritePipeline, StatementsWithoutCandidates) {
  LumaretRewriter engine;
  add(engine, policy({"orders"}));
  // Only REMOVE policies and no candidate: the statement comes back as the engine read it, printed.
  EXPECT_EQ(outcome(engine.rewrite("select   *  from customers")), "ok: SELECT * FROM customers");
  // The UPDATE touches no policy table, so even with partial push requested it comes back only
  // reprinted.
  EXPECT_EQ(outcome(engine.rewrite_with_options("update t set x = 1", partial_push())), "ok: UPDATE t SET x = 1");
  // Statements that no engine rewrites are refused once a policy is active.
  EXPECT_EQ(outcome(engine.rewrite("DROP TABLE customers")),
            "unsupported_statement: unsupported query form: unsupported statement form with registered policies: drop");
  EXPECT_EQ(outcome(engine.rewrite("CREATE TABLE x AS SELECT 1")),
            "unsupported_statement: unsupported query form: unsupported statement form with registered policies: "
            "create_table");
  // Only the first 40 characters are compared, because the text after the prefix comes from the
  // parser.
  EXPECT_EQ(outcome(engine.rewrite("SELECT (")).substr(0, 40), "dialect_parse_failure: SQL parse error: ");
  // Empty input fails with the parse code, not the dialect parse failure code.
  EXPECT_EQ(outcome(engine.rewrite("")), "parse: expected exactly one SQL statement");

  // With a KILL policy active elsewhere the full push runs and reprints.
  add(engine, policy({"audit"}, Resolution::kill()));
  EXPECT_EQ(outcome(engine.rewrite("select   *  from customers")), "ok: SELECT * FROM customers");
}

TEST(RewritePipeline, UiPoliciesRefusePartialPush) {
  LumaretRewriter engine;
  // The refusal happens for "SELECT 1" even though that statement reads no policy table.
  add(engine, policy({"orders"}, Resolution::ui()));
  EXPECT_EQ(outcome(engine.rewrite_with_options("SELECT 1", partial_push())),
            "unsupported_statement: unsupported query form: UI resolution is not supported with partial-push "
            "rewrites yet: policy '1 = 1' on orders (ON FAIL UI)");
}

TEST(RewritePipeline, CandidatesNeverPassThroughUnenforced) {
  LumaretRewriter engine;
  add(engine, policy({"orders"}));
  // The partial push splits only plain SELECT bodies; every other statement gets the full push, whose scopes
  // each check their own rows. Nothing comes back unchanged.
  EXPECT_EQ(outcome(engine.rewrite_with_options("SELECT * FROM orders UNION SELECT * FROM orders", partial_push())),
            "ok: SELECT * FROM orders WHERE 1 = 1 UNION SELECT * FROM orders WHERE 1 = 1");
  EXPECT_EQ(outcome(engine.rewrite_with_options("INSERT INTO t SELECT * FROM orders", partial_push())),
            "ok: INSERT INTO t SELECT * FROM orders WHERE 1 = 1");
  EXPECT_NE(outcome(engine.rewrite_with_options("UPDATE t SET x = 1 FROM orders", partial_push())).find("1 = 1"),
            std::string::npos);
}

TEST(RewritePipeline, SchemaQualifiedNamesDoNotEscapePolicies) {
  LumaretRewriter engine;
  add(engine, policy({"orders"}));
  // Each reference whose schema prefix could resolve to the policy table orders is refused,
  // including one inside an EXISTS subquery.
  for (const char* sql : {"SELECT * FROM main.orders", "SELECT * FROM \"public\".\"Orders\"",
                          "SELECT * FROM t WHERE EXISTS (SELECT 1 FROM db.main.orders)"}) {
    std::string result = outcome(engine.rewrite(sql));
    EXPECT_EQ(result.substr(0, result.find(':')), "unsupported_statement") << sql;
    EXPECT_NE(result.find("may be the policy table 'orders'"), std::string::npos) << result;
  }
  // A sink written with its schema.
  PolicyIr sink_policy = policy({});
  sink_policy.sink = "audit";
  add(engine, sink_policy);
  EXPECT_NE(outcome(engine.rewrite("INSERT INTO main.audit SELECT 1")).find("'main.audit'"), std::string::npos);

  // A policy on main.orders too: main.orders is that table, and may be orders as well.
  add(engine, policy({"main.orders"}));
  EXPECT_NE(outcome(engine.rewrite("SELECT * FROM main.orders")).find("may be the policy table 'orders'"),
            std::string::npos);
  // Other schema-qualified tables are fine.
  EXPECT_EQ(outcome(engine.rewrite("SELECT * FROM main.customers")), "ok: SELECT * FROM main.customers");
}

TEST(RewritePipeline, StatisticsAndSummaryCells) {
  LumaretRewriter engine;
  add(engine, policy({"orders"}));
  add(engine, policy({"items"}));
  RewriteOptions stats;
  stats.collect_stats = true;
  ASSERT_TRUE(engine.rewrite_with_options("SELECT * FROM customers", stats).has_value());
  RewriteStats first = engine.last_rewrite_stats();
  EXPECT_EQ(first.total_policies, 2u);
  // query_nodes counts SELECT blocks: 1 here, and 2 for the statement below that has a derived
  // subquery.
  EXPECT_EQ(first.query_nodes, 1u);
  // A call without statistics leaves the figures of the last one that collected them.
  ASSERT_TRUE(engine.rewrite("SELECT * FROM a, (SELECT 1) AS b").has_value());
  EXPECT_EQ(engine.last_rewrite_stats().query_nodes, 1u);
  ASSERT_TRUE(engine.rewrite_with_options("SELECT * FROM a, (SELECT 1) AS b", stats).has_value());
  EXPECT_EQ(engine.last_rewrite_stats().query_nodes, 2u);

  // A scope recorded by hand is gone after the next rewrite, so the summary reflects only the last
  // statement.
  engine.statement_summary().record_scope(ScopePlanDiagnostics{.candidate_policies = 3});
  ASSERT_TRUE(engine.rewrite("SELECT 1").has_value());
  EXPECT_TRUE(engine.last_statement_rewrite_summary().scope_diagnostics.empty());
}

TEST(FullPush, AggregatesItCanEnforce) {
  AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  registry.register_user_aggregate("row_check", std::nullopt, AggregateClassification::ScanTransformable);
  // A user aggregate registered as ScanTransformable is enforceable, and its name is matched
  // without regard to case or surrounding spaces. The listed built-ins, including the bare name
  // list, are not.
  EXPECT_TRUE(full_push_can_enforce_aggregate("ROW_CHECK(t.x)", registry));
  EXPECT_TRUE(full_push_can_enforce_aggregate(" row_check ", registry));
  for (const char* text : {"median(t.x)", "array_agg(t.x)", "string_agg(t.x, ',')", "list", "mode(t.x)"})
    EXPECT_FALSE(full_push_can_enforce_aggregate(text, registry)) << text;
}

TEST(FullPush, EnginesSplitRequestsByAggregatesAndOptions) {
  LumaretRewriter engine;
  add(engine, policy({"orders"}));
  auto statement = parse_query_with_dialect("SELECT * FROM orders", SqlDialect::DuckDb);
  ASSERT_TRUE(statement.has_value());
  RewriteRequest request =
      RewriteRequest::analyze_with_stats("SELECT * FROM orders", *statement, {}, engine, engine.registry, nullptr);
  // Reading plain orders with one policy gives one candidate, a Query kind and a Plain body, which
  // the full push takes.
  EXPECT_EQ(request.candidate_count, 1u);
  EXPECT_EQ(request.statement_kind, RewriteStatementKind::Query);
  EXPECT_EQ(request.select_aggregation, SelectAggregation::Plain);

  FullPushEngine full;
  PartialPushEngine partial;
  EXPECT_TRUE(full.matches(engine, request));
  EXPECT_FALSE(partial.matches(engine, request));
  // A summary that lists median as non-distributive hands the request to the partial push. So does
  // setting use_partial_push with an empty summary.
  request.aggregate_summary = SemiringAnalysis{{"median(orders.amount)"}, 1, false};
  EXPECT_FALSE(full.matches(engine, request));
  EXPECT_TRUE(partial.matches(engine, request));
  request.aggregate_summary = SemiringAnalysis{};
  request.options.use_partial_push = true;
  EXPECT_FALSE(full.matches(engine, request));
  EXPECT_TRUE(partial.matches(engine, request));
}

TEST(RewriteRequest, MergesTheCandidatesAggregateSemantics) {
  LumaretRewriter engine;
  add(engine, policy({"orders"}, Resolution::remove(), "sum(orders.amount) > 1"));
  add(engine, policy({"orders"}, Resolution::remove(), "median(orders.amount) > 1"));
  add(engine, policy({"items"}, Resolution::remove(), "string_agg(items.name, ',') <> ''"));
  auto statement = parse_query_with_dialect("SELECT * FROM orders", SqlDialect::DuckDb);
  ASSERT_TRUE(statement.has_value());
  RewriteRequest request =
      RewriteRequest::analyze_with_stats("SELECT * FROM orders", *statement, {}, engine, engine.registry, nullptr);
  // Only the two policies on orders are candidates. Their sum and median make two aggregates, and
  // median alone is listed as non-distributive, so the summary is not a semiring and the partial
  // push takes the request.
  EXPECT_EQ(request.candidate_count, 2u);
  EXPECT_EQ(request.aggregate_summary.aggregate_count, 2u);
  EXPECT_FALSE(request.aggregate_summary.is_semiring);
  ASSERT_EQ(request.aggregate_summary.non_distributive.size(), 1u);
  EXPECT_FALSE(FullPushEngine().matches(engine, request));
  EXPECT_TRUE(PartialPushEngine().matches(engine, request));
}

TEST(RewriteRequest, ClassifiesThePlainSelectBody) {
  LumaretRewriter engine;
  struct Case {
    const char* sql;
    SelectAggregation aggregation;
    bool limit;
  };
  // OFFSET counts as a limit just as LIMIT does. UNION and INSERT bodies are NotPlainSelect with
  // has_limit false, even when the UNION carries a LIMIT.
  const Case cases[] = {
      {"SELECT x FROM t LIMIT 3", SelectAggregation::Plain, true},
      {"SELECT count(*) FROM t OFFSET 1", SelectAggregation::Aggregating, true},
      {"SELECT 1 UNION SELECT 2 LIMIT 1", SelectAggregation::NotPlainSelect, false},
      {"INSERT INTO t SELECT count(*) FROM u", SelectAggregation::NotPlainSelect, false},
  };
  for (const Case& c : cases) {
    auto statement = parse_query_with_dialect(c.sql, SqlDialect::DuckDb);
    ASSERT_TRUE(statement.has_value()) << c.sql;
    RewriteRequest request = RewriteRequest::analyze_with_stats(c.sql, *statement, {}, engine, engine.registry, nullptr);
    EXPECT_EQ(request.select_aggregation, c.aggregation) << c.sql;
    EXPECT_EQ(request.has_limit, c.limit) << c.sql;
  }
}

}  // namespace
}  // namespace lumaret
