/*
 * Tests the rewriter's UPDATE and MERGE planning. The table-driven cases pass policies and SQL
 * through rewrite_with and compare the printed statement or error text. Two other tests call
 * plan_update_scope with apply_update_scope_plan, and plan_merge_source_filters, directly. The
 * cases show constraints ANDed onto the WHERE, sink constraints read on the assigned values, KILL
 * resolutions wrapped in CASE around lumaret_kill(), and refused forms reported as
 * unsupported_statement errors.
 */
#include "rewriter/update_plan.hpp"

#include <gtest/gtest.h>
#include <sqlkit/printer.hpp>

#include "policy_fixtures.hpp"
#include "rewrite_fixtures.hpp"
#include "sql/builders.hpp"

namespace lumaret {
namespace {

using testing::add;
using testing::policy;
using testing::rewrite_with;

// Builds a policy with no sources whose sink is table "t", so its constraint is checked on the row
// as written. With SET v = v + 1, "t.v < 100" becomes "v + 1 < 100". With SET v = 1 it becomes "1
// < 100". `required` names sources that must appear in the UPDATE's scope.
PolicyIr sink_policy(std::string constraint, std::vector<std::string> required = {}) {
  PolicyIr p = policy({}, std::move(constraint));
  p.sink = "t";
  p.required_sources = std::move(required);
  return p;
}

// The policies, registered in order, the input statement, and what rewrite_with should return: the
// rewritten SQL, or "error <kind>: <message>".
struct UpdateCase {
  std::vector<PolicyIr> policies;
  const char* sql;
  const char* expected;
};

TEST(UpdatePlan, PoliciesBecomePredicatesOfTheWhere) {
  const PolicyIr remove = policy({"t"}, "t.v > 0");
  const PolicyIr remove_w = policy({"t"}, "t.w = 1");
  // In the KILL cases the outer CASE repeats the WHERE (id = 5), so rows the UPDATE skips yield
  // false rather than reaching lumaret_kill(). For a row with t.v NULL, "t.v > 0" is NULL, the
  // inner CASE falls to ELSE, and the kill runs. The UPDATE of u is unchanged because the policy's
  // only source, t, is not in its scope.
  const UpdateCase cases[] = {
      // The old WHERE stays one operand.
      {{remove}, "UPDATE t SET x = 1 WHERE a = 1 OR a = 2", "UPDATE t SET x = 1 WHERE (a = 1 OR a = 2) AND t.v > 0"},
      {{remove}, "UPDATE t AS a SET x = 1", "UPDATE t AS a SET x = 1 WHERE a.v > 0"},
      // A policy without sink reads the row as it stands, not as the UPDATE leaves it.
      {{remove}, "UPDATE t SET v = 5", "UPDATE t SET v = 5 WHERE t.v > 0"},
      // A sink policy checks the row written.
      {{sink_policy("t.v < 100")}, "UPDATE t SET v = v + 1 WHERE id = 5", "UPDATE t SET v = v + 1 WHERE id = 5 AND v + 1 < 100"},
      // A required source missing from the scope: no row is changed.
      {{sink_policy("t.v < 100", {"u"})}, "UPDATE t SET v = 1", "UPDATE t SET v = 1 WHERE false"},
      {{sink_policy("t.v < 100", {"u"})}, "UPDATE t SET v = 1 FROM u", "UPDATE t SET v = 1 FROM u WHERE 1 < 100"},
      // A NULL pass condition kills as a false one does.
      {{policy({"t"}, "t.v > 0", Resolution::kill())}, "UPDATE t SET x = 1 WHERE id = 5",
       "UPDATE t SET x = 1 WHERE id = 5 AND CASE WHEN id = 5 THEN t.v > 0 OR CASE WHEN t.v > 0 THEN true ELSE "
       "lumaret_kill() END ELSE false END"},
      // A KILL policy registered before a REMOVE policy: the REMOVE filter first, the kill behind it.
      {{policy({"t"}, "t.v > 0", Resolution::kill()), remove_w}, "UPDATE t SET x = 1",
       "UPDATE t SET x = 1 WHERE t.w = 1 AND CASE WHEN t.w = 1 THEN t.v > 0 OR CASE WHEN t.v > 0 THEN true ELSE "
       "lumaret_kill() END ELSE false END"},
      {{policy({"t"}, "t.v > 0", Resolution::udf("Kill"))}, "UPDATE t SET x = 1",
       "UPDATE t SET x = 1 WHERE t.v > 0 OR CASE WHEN t.v > 0 THEN true ELSE lumaret_kill() END"},
      // Tables read by the UPDATE, directly or through its subqueries and CTEs.
      {{policy({"u"}, "u.y < 50")}, "UPDATE t SET x = u.y FROM u AS b WHERE b.id = t.id",
       "UPDATE t SET x = u.y FROM u AS b WHERE b.id = t.id AND b.y < 50"},
      {{policy({"u"}, "u.y < 50")}, "UPDATE t SET x = (SELECT max(y) FROM u)",
       "UPDATE t SET x = (SELECT max(y) FROM u WHERE u.y < 50)"},
      {{policy({"u"}, "u.y < 50")}, "WITH c AS (SELECT * FROM u) UPDATE t SET x = 1 FROM c WHERE c.id = t.id",
       "WITH c AS (SELECT * FROM u WHERE u.y < 50) UPDATE t SET x = 1 FROM c WHERE c.id = t.id"},
      // Both occurrences of a table read twice are constrained.
      {{policy({"u"}, "u.y < 50")}, "UPDATE t SET x = 1 FROM u AS a, u AS b WHERE a.id = b.id",
       "UPDATE t SET x = 1 FROM u AS a, u AS b WHERE a.id = b.id AND (a.y < 50 AND b.y < 50)"},
      {{remove}, "UPDATE u SET y = 1", "UPDATE u SET y = 1"},
      // Refused.
      {{policy({"t"}, "t.v > 0", Resolution::udf("f"))}, "UPDATE t SET x = 1",
       "error unsupported_statement: unsupported query form: tuple UDF resolution 'f' on UPDATE is not supported yet; "
       "use ON FAIL REMOVE or KILL"},
      {{policy({"t"}, "t.v > 0", Resolution::relation_udf("f"))}, "UPDATE t SET x = 1",
       "error unsupported_statement: unsupported query form: relation UDF resolution on UPDATE is not supported yet"},
      {{remove}, "UPDATE t SET (x, y) = (1, 2)",
       "error unsupported_statement: unsupported query form: tuple assignment in an UPDATE that policies govern is not "
       "supported yet"},
  };
  // Streaming c.sql names the failing case in the assertion message.
  for (const UpdateCase& c : cases) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
}

// The plan holds an action for each policy in the store when it is made. Deactivating one between
// planning and applying drops its predicate, so apply reads the store's active set at that moment.
TEST(UpdatePlan, ActionOfADeactivatedPolicyIsSkipped) {
  PolicyStore store;
  std::size_t kept = add(store, policy({"t"}, "t.v > 0"));
  std::size_t dropped = add(store, policy({"t"}, "t.w > 0"));
  TableScope scope;
  scope.add_table_factor(sqlkit::TableFactor(sqlkit::Table{sql::object_name("t")}), true);
  rewriter::RewriteContext context;
  context.sink_table = "t";
  auto plan = rewriter::plan_update_scope(store, nullptr, TableCatalog{}, scope, {}, "t", context);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->actions.size(), 2u);
  EXPECT_EQ(plan->diagnostics.emitted_policy_actions, 2u);
  // The plan still lists two actions here; only the WHERE built by apply shows the drop.
  ASSERT_TRUE(store.deactivate(dropped));
  std::optional<sqlkit::Expr> where;
  const rewriter::UiUpdateStatement update{{}, nullptr, {}, TableCatalog()};
  ASSERT_TRUE(rewriter::apply_update_scope_plan(*plan, where, context, store, update).has_value());
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(sqlkit::to_sql(*where), "t.v > 0");
  // Actions keep registration order, so the first action belongs to the first policy added.
  EXPECT_EQ(plan->actions.front().policy_index, kept);
}

// Only REMOVE policies whose sources all lie in the given set become filters, in registration
// order. With {s}, the {s, r} policy is left out. The KILL policy is never taken. The source-less
// "1 = 1" applies to every set, the empty one too.
TEST(UpdatePlan, MergeSourceTakesRemovePoliciesWhoseSourcesItHolds) {
  PolicyStore store;
  add(store, policy({"s"}, "s.v > 0"));
  add(store, policy({"s", "r"}, "s.v = r.v"));
  add(store, policy({"s"}, "s.w > 0", Resolution::kill()));
  add(store, policy({}, "1 = 1"));
  struct Case {
    TableKeySet tables;
    std::vector<std::string> filters;
  };
  const Case cases[] = {
      {{TableKey("s")}, {"s.v > 0", "1 = 1"}},
      {{TableKey("s"), TableKey("r")}, {"s.v > 0", "s.v = r.v", "1 = 1"}},
      {{}, {"1 = 1"}},
  };
  for (const Case& c : cases) {
    auto plan = rewriter::plan_merge_source_filters(store, nullptr, TableCatalog{}, SqlDialect::DuckDb, c.tables);
    ASSERT_TRUE(plan.has_value());
    std::vector<std::string> filters;
    for (const sqlkit::Expr& filter : plan->filters) filters.push_back(sqlkit::to_sql(filter));
    EXPECT_EQ(filters, c.filters);
    // applicable_policies counts exactly the filters taken: 2, 3 and 1 for the three cases.
    EXPECT_EQ(plan->diagnostics.applicable_policies, c.filters.size());
  }
}

// A bare source table is replaced by a filtered subquery that keeps its alias. A subquery or a SET
// subquery reading s gets the filter in its own WHERE. A KILL policy on the source, or a governed
// target table, is refused.
TEST(UpdatePlan, MergeFiltersItsSourceAndRefusesWhatItCannotEnforce) {
  const PolicyIr remove = policy({"s"}, "s.v > 0");
  const UpdateCase cases[] = {
      {{remove}, "MERGE INTO t USING s AS src ON t.id = src.id WHEN MATCHED THEN DELETE",
       "MERGE INTO t USING (SELECT * FROM s WHERE s.v > 0) AS src ON t.id = src.id WHEN MATCHED THEN DELETE"},
      {{remove}, "MERGE INTO t USING (SELECT * FROM s) AS src ON t.id = src.id WHEN MATCHED THEN DELETE",
       "MERGE INTO t USING (SELECT * FROM s WHERE s.v > 0) AS src ON t.id = src.id WHEN MATCHED THEN DELETE"},
      {{remove}, "MERGE INTO t USING r ON t.id = r.id WHEN MATCHED THEN UPDATE SET v = (SELECT max(v) FROM s)",
       "MERGE INTO t USING r ON t.id = r.id WHEN MATCHED THEN UPDATE SET v = (SELECT max(v) FROM s WHERE s.v > 0)"},
      {{policy({"s"}, "s.v > 0", Resolution::kill())}, "MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN DELETE",
       "error unsupported_statement: unsupported query form: KILL resolution on a MERGE source is not supported yet"},
      {{remove}, "MERGE INTO s USING t ON t.id = s.id WHEN MATCHED THEN DELETE",
       "error unsupported_statement: unsupported query form: MERGE into a table that policies govern is not supported "
       "yet"},
  };
  for (const UpdateCase& c : cases) EXPECT_EQ(rewrite_with(c.policies, c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace lumaret
