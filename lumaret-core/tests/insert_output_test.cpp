// INSERT output plans: which policies are planned and where their hidden aggregate columns go, and the
// statements they make.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlkit/printer.hpp>

#include "policy_fixtures.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/insert_output.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/rewriter.hpp"
#include "sql/builders.hpp"
#include "sql/render.hpp"
#include "sql_fixtures.hpp"

namespace lumaret::rewriter {
namespace {

using testing::parse_expr_ok;
using testing::parse_statement_ok;
using testing::policy;

// The form the planner accepts: a non-aggregating CTE (base) reading src, an aggregating CTE (agg)
// grouping base, and a body that reads agg without grouping or set operations.
const char* const GROUPS =
    "INSERT INTO sink (k, n) WITH base AS (SELECT k, region FROM src), agg AS (SELECT k, count(*) AS n FROM base "
    "GROUP BY k) SELECT k, n FROM agg";

// "arbitrary" is registered as opaque. The cases below plan it, while a policy whose only
// aggregate is count(DISTINCT ...) is not planned.
AggregateRegistry registry_with_arbitrary() {
  AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  registry.register_user_aggregate("arbitrary", std::nullopt, AggregateClassification::Opaque);
  return registry;
}

// The sink is empty unless given, so such a policy names the written rows only through _OUTPUT_.
PolicyIr kill_policy(std::vector<std::string> sources, std::string constraint, std::optional<std::string> sink = {}) {
  PolicyIr p = policy(std::move(sources), std::move(constraint), Resolution::kill());
  p.sink = std::move(sink);
  return p;
}

// The plan of the INSERT's source, its rows filling the target's columns (k, n) by position.
std::expected<std::optional<InsertOutputPolicyPlan>, RewriteError> plan_of(const std::vector<PolicyIr>& policies,
                                                                           const std::string& sql) {
  PolicyStore store;
  for (const PolicyIr& p : policies) testing::add(store, p);
  sqlkit::Statement statement = parse_statement_ok(sql);
  // Requires sql to be an INSERT with a source query; the result of get_if is dereferenced
  // unchecked.
  const sqlkit::Query& source = *statement.get_if<sqlkit::Insert>()->source;
  OutputColumnMapping output;
  // A mapping is built only when the body is a plain SELECT. For a set operation the mapping stays
  // default-constructed.
  if (const auto* body = source.body->get_if<sqlkit::Select>())
    output = target_output_mapping(std::vector<std::string>{"k", "n"}, false, *body, SqlDialect::DuckDb);
  // The allocator is built from the whole statement, the same one the plan's names are taken from.
  NameAllocator names(statement);
  return plan_insert_output_policy(store, source, output, registry_with_arbitrary(), names);
}

// Flattens the result to one comparable string: "error: ..." on failure, "none" when nothing is
// planned, else "cte: expr AS alias, ...". For example, GROUPS with the example policy gives "agg:
// arbitrary(base.region) AS __lumaret_arbitrary_region".
std::string plan_text(const std::vector<PolicyIr>& policies, const std::string& sql) {
  auto plan = plan_of(policies, sql);
  if (!plan) return "error: " + plan.error().to_string();
  if (!*plan) return "none";
  std::string text = (*plan)->aggregation_cte + ":";
  // Starts as one space so the first column follows the colon, and later ones follow ", ".
  const char* separator = " ";
  for (const AggregateProjection& hidden : (*plan)->hidden_columns) {
    text += separator + sql::render_expr(hidden.expr) + " AS " + hidden.alias;
    separator = ", ";
  }
  return text;
}

TEST(InsertOutputPlan, PlannedPoliciesAndTheirHiddenColumns) {
  // A kill policy with an opaque aggregate on the source and a check on the written rows, the
  // shape that gets planned.
  const std::string example = "arbitrary(region) = 'EU' AND _OUTPUT_.n > 0";
  struct Case {
    std::vector<PolicyIr> policies;
    std::string sql;
    std::string expected;
  };
  // The expected texts show the policy's region, bare or qualified by src, rewritten to
  // base.region, the column as agg reads it.
  const Case cases[] = {
      {{kill_policy({"src"}, example)}, GROUPS, "agg: arbitrary(base.region) AS __lumaret_arbitrary_region"},
      {{kill_policy({"src"}, "arbitrary(region) = 'EU' AND CAST(_output_.n AS INT) > 0")}, GROUPS,
       "agg: arbitrary(base.region) AS __lumaret_arbitrary_region"},
      {{kill_policy({"src"}, example + " AND count(DISTINCT src.region) = 1")}, GROUPS,
       "agg: arbitrary(base.region) AS __lumaret_arbitrary_region, count(DISTINCT base.region) = 1 AS "
       "__lumaret_count_distinct_one"},
      // Named by the argument's last part, or "value"; two aggregates of one name get distinct columns.
      {{kill_policy({"src"}, "arbitrary(lower(src.region)) = 'eu' AND arbitrary(region) <> arbitrary(k) AND "
                             "arbitrary(k) > 0 AND sink.n > 0", "sink")},
       GROUPS,
       "agg: arbitrary(lower(base.region)) AS __lumaret_arbitrary_value, arbitrary(base.region) AS "
       "__lumaret_arbitrary_region, arbitrary(base.k) AS __lumaret_arbitrary_k"},
      {{kill_policy({"src"}, "arbitrary(src.region) = 'EU' AND arbitrary(region) = 'EU' AND SINK.N > 0", "sink")},
       GROUPS,
       "agg: arbitrary(base.region) AS __lumaret_arbitrary_region, arbitrary(base.region) AS "
       "__lumaret_arbitrary_region_2"},
      // Not planned: no WITH, a body that groups or is a set operation, an aggregate that is distributive,
      // a policy that resolves by REMOVE, has no source, or does not name the rows written, and an
      // aggregation CTE that reads the source without a CTE that does not aggregate.
      {{kill_policy({"src"}, example)}, "INSERT INTO sink (k, n) SELECT k, count(*) FROM src GROUP BY k", "none"},
      {{kill_policy({"src"}, example)},
       "INSERT INTO sink (k, n) WITH agg AS (SELECT k, count(*) AS n FROM src GROUP BY k) SELECT k, max(n) FROM agg "
       "GROUP BY k",
       "none"},
      {{kill_policy({"src"}, example)},
       "INSERT INTO sink (k, n) WITH agg AS (SELECT k, count(*) AS n FROM src GROUP BY k) SELECT k, n FROM agg UNION "
       "SELECT 1, 2",
       "none"},
      {{kill_policy({"src"}, "count(DISTINCT src.region) = 1 AND _OUTPUT_.n > 0")}, GROUPS, "none"},
      {{policy({"src"}, example)}, GROUPS, "none"},
      {{kill_policy({}, example)}, GROUPS, "none"},
      {{kill_policy({"src"}, "arbitrary(region) = 'EU'")}, GROUPS, "none"},
      {{kill_policy({"src"}, example)},
       "INSERT INTO sink (k, n) WITH agg AS (SELECT k, count(*) AS n FROM src GROUP BY k) SELECT k, n FROM agg", "none"},
      // The hidden aggregates must read the source's columns: a column the query makes up is refused.
      {{kill_policy({"src"}, example)},
       "INSERT INTO sink (k, n) WITH base AS (SELECT k, 'EU' AS region FROM src), agg AS (SELECT k, count(*) AS n "
       "FROM base GROUP BY k) SELECT k, n FROM agg",
       "error: unsupported query form: the policy arbitrary(region) = 'EU' AND _OUTPUT_.n > 0 aggregates "
       "arbitrary(src.region), whose columns agg does not read unchanged from src"},
      {{kill_policy({"src"}, example)},
       "INSERT INTO sink (k, n) WITH base AS (SELECT * FROM src), agg AS (SELECT k, count(*) AS n FROM base GROUP BY "
       "k) SELECT * FROM agg",
       "error: unsupported query form: a `*` item in the SELECT of an INSERT would write the hidden columns of agg"},
      // Every planned policy's hidden columns go into one CTE.
      {{kill_policy({"src"}, example), kill_policy({"src2"}, "arbitrary(region) = 'US' AND _OUTPUT_.k > 0")},
       "INSERT INTO sink (k, n) WITH base AS (SELECT k, region FROM src), b2 AS (SELECT k, region FROM src2), agg AS "
       "(SELECT k, count(*) AS n FROM base GROUP BY k), agg2 AS (SELECT k FROM b2 GROUP BY k) SELECT agg.k, n FROM "
       "agg JOIN agg2 USING (k)",
       "error: unsupported query form: policies that check the rows INSERT writes through different aggregating "
       "CTEs (agg, agg2) are not supported"},
  };
  // Streaming c.sql names the failing statement, since many cases share one policy text.
  for (const Case& c : cases) EXPECT_EQ(plan_text(c.policies, c.sql), c.expected) << c.sql;
}

// The marker is found case-insensitively, as a bare name or a qualifier, nested in calls, IN
// lists, CASE, BETWEEN, CAST and subqueries. It is not found when qualified by another name, when
// part of a longer identifier, or inside a string literal.
TEST(InsertOutputPlan, OutputMarkerInEveryForm) {
  const std::pair<const char*, bool> cases[] = {
      {"_OUTPUT_.n > 0", true},       {"_output_ > 0", true},
      {"f(1, _Output_.n) = 2", true}, {"x IN (1, _OUTPUT_.n)", true},
      {"CASE WHEN a THEN _OUTPUT_.n END", true},
      {"x BETWEEN 0 AND _OUTPUT_.n", true},
      {"CAST(_OUTPUT_.n AS INT) > 0", true},
      {"x < (SELECT max(y) FROM t WHERE t.k = _OUTPUT_.k)", true},
      {"EXISTS (SELECT 1 FROM (SELECT _OUTPUT_.k AS k) AS d)", true},
      {"t._OUTPUT_ > 0", false},      {"_OUTPUT_x.n > 0", false},
      {"t.x_output_y > 5", false},    {"x_output_y > 5", false},
      {"t.label <> 'no_output_here'", false},
      {"t.label <> '_OUTPUT_.n'", false},
  };
  // Each case's expected flag follows the expression in the pair.
  for (const auto& [expr, named] : cases) EXPECT_EQ(expr_contains_output_marker(parse_expr_ok(expr)), named) << expr;
}

// a reads t and u (through a derived table), and b reads a and v, so b resolves to t, u and v. c
// reads only itself and yields nothing. A name that is no CTE comes back as its own table key.
TEST(InsertOutputPlan, TransitiveSourceTablesOfACte) {
  sqlkit::Statement statement = parse_statement_ok(
      "WITH a AS (SELECT * FROM t JOIN (SELECT * FROM u) d ON true), b AS (SELECT * FROM a, v), c AS (SELECT * FROM "
      "c) SELECT 1");
  const sqlkit::With& with = *statement.get_if<sqlkit::Query>()->with;
  auto keys = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const TableKey& key : cte_transitive_source_tables(with, name)) out.push_back(key.as_str());
    // Sorted so the check does not depend on the order the set returns.
    std::ranges::sort(out);
    return out;
  };
  EXPECT_EQ(keys("b"), (std::vector<std::string>{"t", "u", "v"}));
  EXPECT_EQ(keys("c"), (std::vector<std::string>{}));
  EXPECT_EQ(keys("nothing"), (std::vector<std::string>{"nothing"}));
}

// Appending into the SELECT that stands for agg adds the hidden column once. An item with the same
// expression and alias is left alone, but the same alias over another expression is refused.
TEST(InsertOutputPlan, HiddenColumnsAreAppendedOnceAndNeverStandIn) {
  auto plan = plan_of({kill_policy({"src"}, "arbitrary(region) = 'EU' AND _OUTPUT_.n > 0")}, GROUPS);
  ASSERT_TRUE(plan && *plan);
  auto inject = [&](const char* agg) -> std::string {
    sqlkit::Select select = testing::parse_select_ok(agg);
    auto done = inject_insert_output_aggregate_columns(select, **plan, SqlDialect::DuckDb, registry_with_arbitrary());
    if (!done) return "error: " + done.error().to_string();
    // The SELECT is wrapped back into a query statement so it prints as full SQL.
    return sqlkit::to_sql(sqlkit::Statement(sql::query_from_select(std::move(select))));
  };
  EXPECT_EQ(inject("SELECT k FROM base GROUP BY k"),
            "SELECT k, arbitrary(base.region) AS __lumaret_arbitrary_region FROM base GROUP BY k");
  EXPECT_EQ(inject("SELECT k, arbitrary(base.region) AS __lumaret_arbitrary_region FROM base GROUP BY k"),
            "SELECT k, arbitrary(base.region) AS __lumaret_arbitrary_region FROM base GROUP BY k");
  EXPECT_EQ(inject("SELECT k, 'EU' AS __lumaret_arbitrary_region FROM base GROUP BY k"),
            "error: unsupported query form: agg already has a column __lumaret_arbitrary_region, which the policy "
            "check would read");
  // Aggregates in the plan become their hidden columns; others stay. The policy's bare column is its one
  // source's.
  EXPECT_EQ(sql::render_expr(replace_aggregate_expr_recursive(
                parse_expr_ok("arbitrary(src.region) = 'EU' AND (arbitrary(k) > 1 OR NOT arbitrary(src.region) IS "
                              "NULL)"),
                **plan)),
            "__lumaret_arbitrary_region = 'EU' AND (arbitrary(k) > 1 OR NOT __lumaret_arbitrary_region IS NULL)");
}

// The Part's statements end to end: the hidden columns in the aggregation CTE, the check in the body, and
// with a policy without sink the source query in place of the INSERT.
TEST(InsertOutputPlan, StatementsOfAPlan) {
  // The aggregate goes into the engine's registry before the policy is registered. The lambda
  // returns the rewritten SQL or "error: ..." text.
  auto rewrite = [](PolicyIr p, const char* sql) {
    LumaretRewriter engine;
    engine.registry.register_user_aggregate("arbitrary", std::nullopt, AggregateClassification::Opaque);
    EXPECT_TRUE(engine.register_policy(std::move(p)).has_value());
    auto out = engine.rewrite(sql);
    return out ? *out : "error: " + out.error().to_string();
  };
  // The rewritten WITH: agg gains the hidden column after its own items. The trailing space lets
  // the body follow directly.
  const std::string agg =
      "WITH base AS (SELECT k, region FROM src), agg AS (SELECT k, count(*) AS n, arbitrary(base.region) AS "
      "__lumaret_arbitrary_region FROM base GROUP BY k) ";
  // The CASE kills whenever the condition is not TRUE, so a NULL result also kills. _OUTPUT_.n and
  // sink.n both become agg's n.
  const std::string checked =
      "SELECT k, n FROM agg WHERE CASE WHEN (__lumaret_arbitrary_region = 'EU' AND n > 0) IS NOT TRUE THEN "
      "lumaret_kill() ELSE true END";
  // Named by the sink or by _OUTPUT_, the written rows are checked and the statement stays the INSERT.
  EXPECT_EQ(rewrite(kill_policy({"src"}, "arbitrary(region) = 'EU' AND _OUTPUT_.n > 0"), GROUPS),
            "INSERT INTO sink (k, n) " + agg + checked);
  // Naming the sink instead of _OUTPUT_ gives the same statement.
  EXPECT_EQ(rewrite(kill_policy({"src"}, "arbitrary(src.region) = 'EU' AND sink.n > 0", "sink"), GROUPS),
            "INSERT INTO sink (k, n) " + agg + checked);
  // A RELATION UDF policy judges the rows the body produces, its violation flag read off the hidden column.
  PolicyIr relation = kill_policy({"src"}, "arbitrary(region) = 'EU' AND sink.n > 0", "sink");
  relation.on_fail = Resolution::relation_udf("judge");
  // Only a substring is checked: the relation input CTE must follow agg in the same WITH list,
  // hence the trailing space dropped from agg before the comma.
  EXPECT_NE(rewrite(relation, GROUPS)
                .find("INSERT INTO sink (k, n) " + agg.substr(0, agg.size() - 1) +
                      ", __lumaret_relation_input AS (SELECT k, n, (__lumaret_arbitrary_region = 'EU' AND n > 0) IS NOT "
                      "TRUE AS __lumaret_relation_violation FROM agg)"),
            std::string::npos);
}

}  // namespace
}  // namespace lumaret::rewriter
