// The SELECT of an EXISTS resolved once for the statement: which SELECTs take that form, and the form.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rewriter/existence_resolution.hpp"
#include "sql/builders.hpp"
#include "sql/render.hpp"
#include "sql_fixtures.hpp"

namespace lumaret {
namespace {

const std::vector<std::string> COLUMNS = {"id", "part", "qty"};

// The resolved SELECT, printed; "" where the form does not serve.
std::string resolved(const char* sql) {
  const sqlkit::Query query = testing::parse_query_ok(sql);
  const auto* select = query.body->get_if<sqlkit::Select>();
  rewriter::NameAllocator names;
  auto out = rewriter::resolve_existence_rows(query, *select, testing::parse_expr_ok("l.qty < 10"), "fix", COLUMNS,
                                              names, SqlDialect::Postgres);
  if (!out) return "error";
  if (!*out) return "";
  auto printed = sql::render_statement(sql::statement_from_query(sql::query_from_select((*out)->select)));
  return printed ? *printed : "error";
}

TEST(ExistenceResolution, TheTableIsResolvedApartAndTheOuterConditionsReadTheRowsOwnValues) {
  const std::string form = resolved("SELECT l.id, l.qty FROM t AS l WHERE l.part = o.part AND l.qty > 5");
  // The condition on the table alone chooses the rows handed to the function, which meets the items.
  EXPECT_NE(form.find("WITH t1 AS NOT MATERIALIZED (SELECT l.id, l.qty, l.id AS __lumaret_own_id, l.part AS "
                      "__lumaret_own_part, l.qty AS __lumaret_own_qty, l.qty < 10 AS __lumaret_policy_pass FROM t AS l "
                      "WHERE l.qty > 5), t3 AS (SELECT fix(t1.id, t1.qty) AS __lumaret_resolved_row, "),
            std::string::npos)
      << form;
  // The rows keep their own values, under the table's names, for the condition on the outer query.
  EXPECT_TRUE(form.starts_with("SELECT l.id, l.qty FROM (SELECT __lumaret_tuple_resolution.__lumaret_own_id AS id, "
                               "__lumaret_tuple_resolution.__lumaret_own_part AS part, "
                               "__lumaret_tuple_resolution.__lumaret_own_qty AS qty FROM"))
      << form;
  EXPECT_TRUE(form.ends_with(") AS l WHERE l.part = o.part")) << form;
}

TEST(ExistenceResolution, OnlyOneTablesRowsUnderPlainConditions) {
  const char* kept[] = {
      "SELECT 1 FROM t AS l WHERE l.part = o.part LIMIT 1",
      "SELECT DISTINCT l.part FROM t AS l WHERE l.part = o.part",
      "SELECT l.part FROM t AS l WHERE l.part = o.part GROUP BY l.part",
      "SELECT o.part FROM t AS l WHERE l.part = 1",            // an item reads the outer query
      "SELECT 1 FROM t AS l WHERE l.part = random()",          // a call
      "SELECT 1 FROM t AS l WHERE l.part IN (SELECT 1)",       // a subquery
      "SELECT 1 FROM t AS l, u WHERE l.part = u.part",         // two tables
      "WITH w AS (SELECT 1) SELECT 1 FROM t AS l WHERE l.part = o.part",
      // A name the catalog does not list for the table, which the resolved rows could not give.
      "SELECT 1 FROM t AS l WHERE l.part = o.part AND note = o.note",
  };
  for (const char* sql : kept) EXPECT_EQ(resolved(sql), "") << sql;
}

}  // namespace
}  // namespace lumaret
