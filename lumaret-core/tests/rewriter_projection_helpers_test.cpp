// The GROUP BY join keys of a grouped SELECT and its policy filters applied as in an aggregating scope.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlkit/printer.hpp>

#include "policy_fixtures.hpp"
#include "rewriter/projection_helpers.hpp"
#include "rewriter/rewriter.hpp"
#include "sql/render.hpp"
#include "sql_fixtures.hpp"

namespace lumaret {
namespace {

using rewriter::group_by_join_specs;
using testing::parse_select_ok;

// "name: expression" of each spec, or the error's text.
std::string specs_of(const char* sql) {
  // The call returns either the specs or an error, so a refusal comes back as its message and a
  // case can expect it as a string.
  auto specs = group_by_join_specs(parse_select_ok(sql));
  if (!specs) return specs.error().to_string();
  std::string out;
  // The "; " goes only between entries, so a SELECT without GROUP BY gives the empty string, as
  // the count(*) case expects.
  for (const auto& spec : *specs) out += (out.empty() ? "" : "; ") + spec.name + ": " + sql::render_expr(spec.expr);
  return out;
}

// A key matches a projected item by expression, by alias, or by position. The name is the alias or
// the column, and GROUP BY X keeps its own spelling. A key the SELECT list does not project with a
// stable name is refused.
TEST(GroupByJoinSpecs, KeysFoundByExpressionThenByName) {
  const std::string unprojected = "unsupported query form: partial-push requires GROUP BY expressions to be "
                                  "projected in SELECT with stable output names";
  // CUBE, a position past the SELECT list, an unprojected expression, a wildcard, WITH ROLLUP and
  // GROUP BY ALL all end in this same message.
  const std::pair<const char*, std::string> cases[] = {
      {"SELECT b AS x, count(*) FROM t GROUP BY b", "x: b"},
      {"SELECT b AS x, count(*) FROM t GROUP BY x", "x: b"},
      {"SELECT t.x FROM t GROUP BY X", "X: t.x"},
      {"SELECT t.c, a + 1, sum(y) FROM t GROUP BY t.c, a + 1", "c: t.c; a + 1: a + 1"},
      {"SELECT *, a FROM t GROUP BY a", "a: a"},
      {"SELECT a, count(*) FROM t GROUP BY ALL", unprojected},
      {"SELECT count(*) FROM t", ""},
      {"SELECT sum(y), a AS k, b FROM t GROUP BY 2, b, 3", "k: a; b: b"},
      {"SELECT a, b, count(*) FROM t GROUP BY a, ROLLUP (a, b)", "a: a; b: b"},
      {"SELECT a, b + 1 AS c FROM t GROUP BY GROUPING SETS ((a), (b + 1), ())", "a: a; c: b + 1"},
      {"SELECT a FROM t GROUP BY CUBE (a, b)", unprojected},
      {"SELECT a FROM t GROUP BY ROLLUP (1)", unprojected},
      {"SELECT a FROM t GROUP BY 2", unprojected},
      {"SELECT a FROM t GROUP BY a + 1", unprojected},
      {"SELECT * FROM t GROUP BY a", unprojected},
      {"SELECT a FROM t GROUP BY a WITH ROLLUP", unprojected},
  };
  // Streaming the SQL after a failed check names the case that failed.
  for (const auto& [sql, expected] : cases) EXPECT_EQ(specs_of(sql), expected) << sql;
}

// GROUP BY ALL names the positions of the items it groups by: those without an aggregate that read a column.
TEST(GroupByJoinSpecs, GroupByAllNamesItsItems) {
  // The registry decides which SELECT items count as aggregates and so are left out of GROUP BY
  // ALL.
  const AggregateRegistry& registry = AggregateRegistry::builtins(SqlDialect::DuckDb);
  const std::pair<const char*, std::string> cases[] = {
      {"SELECT a, 'k' AS label, b + 1, count(*), sum(b) + 1 FROM t GROUP BY ALL",
       "SELECT a, 'k' AS label, b + 1, count(*), sum(b) + 1 FROM t GROUP BY 1, 3"},
      {"SELECT count(*) FROM t GROUP BY ALL", "SELECT count(*) FROM t"},
      {"SELECT a, b FROM t GROUP BY a", "SELECT a, b FROM t GROUP BY a"},
      {"SELECT *, count(*) FROM t GROUP BY ALL", "refused"},
      {"SELECT a, random() FROM t GROUP BY ALL", "refused"},
      {"SELECT a, (SELECT max(x) FROM u) FROM t GROUP BY ALL", "refused"},
      {"SELECT a, row_number() OVER () FROM t GROUP BY ALL", "refused"},
  };
  // Worked case: items 1 (a) and 3 (b + 1) read a column without an aggregate. 'k' reads no
  // column, and count(*) and sum(b) + 1 aggregate, so the result is GROUP BY 1, 3. With no such
  // item the clause is dropped.
  for (const auto& [sql, expected] : cases) {
    sqlkit::Select select = parse_select_ok(sql);
    auto named = rewriter::name_group_by_all(select, registry);
    // name_group_by_all edits the select in place, so the printed select is the result. Any
    // refusal collapses to "refused" whatever its reason.
    EXPECT_EQ(named ? sqlkit::to_sql(select) : "refused", expected) << sql;
  }
}

// The arguments of the GROUPING() call that tells grouping sets apart: every key, once, as written.
TEST(GroupByJoinSpecs, GroupingSetKeys) {
  auto keys = [](const char* sql) {
    std::string out;
    for (const sqlkit::Expr& key : rewriter::grouping_set_keys(parse_select_ok(sql)))
      out += (out.empty() ? "" : ", ") + sql::render_expr(key);
    return out;
  };
  EXPECT_EQ(keys("SELECT a FROM t GROUP BY a, b"), "");
  // c comes first from the plain key and is not repeated from the ROLLUP. The nested (b, c) adds
  // only b.
  EXPECT_EQ(keys("SELECT a FROM t GROUP BY c, ROLLUP (a, (b, c)), CUBE (d)"), "c, a, b, d");
  // The empty grouping set adds no key.
  EXPECT_EQ(keys("SELECT a FROM t GROUP BY GROUPING SETS ((a, b), (a), ())"), "a, b");
}

TEST(ApplyPolicyHaving, FiltersOfAnAggregatingScopeButTheHandledOnes) {
  LumaretRewriter engine;
  ASSERT_TRUE(engine.register_policy(testing::policy({"t"}, "t.x > 0")).has_value());
  ASSERT_TRUE(engine.register_policy(testing::policy({"t"}, "sum(t.x) < 10")).has_value());
  // Ids follow registration order from zero, so the aggregate policy is id 1.
  const std::size_t sum = 1;
  auto applied = [&](const rewriter::PolicyIdSet& handled) {
    // Parsing again on each call matters because apply_policy_having rewrites the select it is
    // given.
    sqlkit::Select select = parse_select_ok("SELECT k, count(*) FROM t AS s GROUP BY k");
    auto done = rewriter::apply_policy_having(engine, select, handled);
    return done ? sqlkit::to_sql(select) : done.error().to_string();
  };
  // The row-level policy lands in WHERE and the aggregate one in HAVING, both read through the
  // alias s.
  EXPECT_EQ(applied({}), "SELECT k, count(*) FROM t AS s WHERE s.x > 0 GROUP BY k HAVING sum(s.x) < 10");
  // Marking the aggregate as handled drops only its HAVING; the row-level filter stays.
  EXPECT_EQ(applied({sum}), "SELECT k, count(*) FROM t AS s WHERE s.x > 0 GROUP BY k");
}

}  // namespace
}  // namespace lumaret
