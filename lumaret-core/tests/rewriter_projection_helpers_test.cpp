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
  auto specs = group_by_join_specs(parse_select_ok(sql));
  if (!specs) return specs.error().to_string();
  std::string out;
  for (const auto& spec : *specs) out += (out.empty() ? "" : "; ") + spec.name + ": " + sql::render_expr(spec.expr);
  return out;
}

TEST(GroupByJoinSpecs, KeysFoundByExpressionThenByName) {
  const std::string unprojected = "unsupported query form: partial-push requires GROUP BY expressions to be "
                                  "projected in SELECT with stable output names";
  const std::pair<const char*, std::string> cases[] = {
      {"SELECT b AS x, count(*) FROM t GROUP BY b", "x: b"},
      {"SELECT b AS x, count(*) FROM t GROUP BY x", "x: b"},
      {"SELECT t.x FROM t GROUP BY X", "X: t.x"},
      {"SELECT t.c, a + 1, sum(y) FROM t GROUP BY t.c, a + 1", "c: t.c; a + 1: a + 1"},
      {"SELECT *, a FROM t GROUP BY a", "a: a"},
      {"SELECT a, count(*) FROM t GROUP BY ALL", ""},
      {"SELECT count(*) FROM t", ""},
      {"SELECT a FROM t GROUP BY a + 1", unprojected},
      {"SELECT * FROM t GROUP BY a", unprojected},
      {"SELECT a FROM t GROUP BY a WITH ROLLUP", unprojected},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(specs_of(sql), expected) << sql;
}

TEST(ApplyPolicyHaving, FiltersOfAnAggregatingScopeButTheHandledOnes) {
  LumaretRewriter engine;
  ASSERT_TRUE(engine.register_policy(testing::policy({"t"}, "t.x > 0")).has_value());
  ASSERT_TRUE(engine.register_policy(testing::policy({"t"}, "sum(t.x) < 10")).has_value());
  const std::size_t sum = 1;
  auto applied = [&](const rewriter::PolicyIdSet& handled) {
    sqlkit::Select select = parse_select_ok("SELECT k, count(*) FROM t AS s GROUP BY k");
    auto done = rewriter::apply_policy_having(engine, select, handled);
    return done ? sqlkit::to_sql(select) : done.error().to_string();
  };
  EXPECT_EQ(applied({}), "SELECT k, count(*) FROM t AS s WHERE s.x > 0 GROUP BY k HAVING sum(s.x) < 10");
  EXPECT_EQ(applied({sum}), "SELECT k, count(*) FROM t AS s WHERE s.x > 0 GROUP BY k");
}

}  // namespace
}  // namespace lumaret
