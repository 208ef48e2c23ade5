// The condition that holds wherever a relation's row is real: the ON conditions of the outer joins that
// fill it with NULLs, through nested joins; none for a FULL join's side or a relation no outer join fills.
// Which conditions of a WHERE a check may stand behind.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog.hpp"
#include "rewriter/answer_rows.hpp"
#include "rewriter/helpers.hpp"
#include "sql/builders.hpp"
#include "sql/render.hpp"
#include "sql_fixtures.hpp"

namespace lumaret {
namespace {

using rewriter::FactorPath;

std::string guard(const char* sql, std::vector<FactorPath> paths) {
  sqlkit::Select select = testing::parse_select_ok(sql);
  std::optional<sqlkit::Expr> condition = rewriter::real_rows_condition(select, paths);
  return condition ? sql::render_expr(*condition) : "none";
}

TEST(AnswerRows, RealRowsCondition) {
  struct Case {
    const char* sql;
    std::vector<FactorPath> paths;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT 1 FROM a LEFT JOIN b ON b.k = a.k", {{0, {1}}}, "(b.k = a.k)"},
      {"SELECT 1 FROM a LEFT JOIN b ON b.k = a.k", {{0, {0}}}, "none"},
      {"SELECT 1 FROM a RIGHT JOIN b ON b.k = a.k", {{0, {0}}}, "(b.k = a.k)"},
      {"SELECT 1 FROM a FULL JOIN b ON b.k = a.k", {{0, {1}}}, "none"},
      {"SELECT 1 FROM a JOIN b ON b.k = a.k", {{0, {1}}}, "none"},
      // b is left of the second join, which a RIGHT join fills too.
      {"SELECT 1 FROM a LEFT JOIN b ON b.k = a.k RIGHT JOIN c ON c.k = b.k", {{0, {1}}}, "(b.k = a.k) AND (c.k = b.k)"},
      {"SELECT 1 FROM a LEFT JOIN b ON b.k = a.k LEFT JOIN c ON c.k = b.k", {{0, {1}}}, "(b.k = a.k)"},
      // Inside a nested join on the filled side: the outer ON holds wherever c is real; the inner join is inner.
      {"SELECT 1 FROM a LEFT JOIN (b JOIN c ON c.k = b.k) ON b.k = a.k", {{0, {1, 1}}}, "(b.k = a.k)"},
      {"SELECT 1 FROM a LEFT JOIN (b LEFT JOIN c ON c.k = b.k) ON b.k = a.k", {{0, {1, 1}}},
       "(b.k = a.k) AND (c.k = b.k)"},
      // Two relations: only what holds wherever either is real.
      {"SELECT 1 FROM a LEFT JOIN b ON b.k = a.k, c LEFT JOIN d ON d.k = c.k", {{0, {1}}, {1, {1}}}, "none"},
      // A condition with a subquery is not copied.
      {"SELECT 1 FROM a LEFT JOIN b ON b.k IN (SELECT k FROM e)", {{0, {1}}}, "none"},
      {"SELECT 1 FROM a LEFT JOIN b ON b.k = a.k", {}, "none"},
      // USING: the filled side's join columns are set wherever its row is real.
      {"SELECT 1 FROM a LEFT JOIN b AS v USING (k, m)", {{0, {1}}}, "v.k IS NOT NULL AND v.m IS NOT NULL"},
      {"SELECT 1 FROM a RIGHT JOIN b USING (k)", {{0, {0}}}, "a.k IS NOT NULL"},
      {"SELECT 1 FROM a JOIN c ON c.k = a.k RIGHT JOIN b USING (k)", {{0, {0}}}, "none"},
      {"SELECT 1 FROM a NATURAL LEFT JOIN b", {{0, {1}}}, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(guard(c.sql, c.paths), c.expected) << c.sql;
}

// Which WHERE conjuncts a check may stand behind (copied: kept in WHERE and copied into its guard; first:
// kept in WHERE and evaluated once more before it), and which decide on more than the row's own values and
// come after it, for a check of `pass`.
std::string split(const char* sql, const char* pass, std::size_t written = 100,
                  const rewriter::FailingSources& failing = {}) {
  sqlkit::Select select = testing::parse_select_ok(sql);
  rewriter::RowFilters filters = rewriter::split_row_filters(select, written, testing::parse_expr_ok(pass), failing);
  auto list = [](const std::vector<sqlkit::Expr>& exprs) {
    std::string out;
    for (const sqlkit::Expr& e : exprs) out += (out.empty() ? "" : "; ") + sql::render_expr(e);
    return out;
  };
  return "joined: " + list(filters.joined) + " | copied: " + list(filters.copied) + " | first: " + list(filters.first) +
         " | after: " + list(filters.after);
}

TEST(AnswerRows, SplitRowFilters) {
  struct Case {
    const char* sql;
    const char* pass;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT 1 FROM a JOIN b ON b.k = a.k WHERE a.x > 1 AND lower(b.s) = 'q' AND a.y IN (SELECT 1)", "a.x < 5",
       "joined: b.k = a.k | copied: a.x > 1 | first: lower(b.s) = 'q' | after: a.y IN (SELECT 1)"},
      // A NULL test of the side an outer join fills in place of the policy's row decides on more; a
      // comparison rejects the NULL-filled row too.
      {"SELECT 1 FROM a LEFT JOIN b ON b.k = a.k WHERE b.k IS NULL AND b.x > a.x", "b.x < 5",
       "joined:  | copied: b.x > a.x | first:  | after: b.k IS NULL"},
      {"SELECT 1 FROM a LEFT JOIN b ON b.k = a.k WHERE coalesce(b.x, 0) = 0 AND y = 1", "b.x < 5",
       "joined:  | copied: y = 1 | first:  | after: coalesce(b.x, 0) = 0"},
      // The policy's rows are on the preserved side: never filled, and a test of the other side's NULLs
      // decides on their own joined values.
      {"SELECT 1 FROM a LEFT JOIN b ON b.k = a.k WHERE b.k IS NULL", "a.x < 5",
       "joined:  | copied: b.k IS NULL | first:  | after: "},
      // An inner join's ON is copied only where no later join fills its sides again.
      {"SELECT 1 FROM a JOIN b ON b.k = a.k RIGHT JOIN c ON c.k = b.k", "c.x < 5", "joined:  | copied:  | first:  | after: "},
      {"SELECT 1 FROM a LEFT JOIN b ON b.k = a.k JOIN c ON c.k = a.k", "a.x < 5",
       "joined: c.k = a.k | copied:  | first:  | after: "},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.sql, c.pass), c.expected) << c.sql;
  // Conjuncts another policy added (none the statement wrote): before the check, whatever they read.
  EXPECT_EQ(split("SELECT 1 FROM a WHERE a.y > 1 AND a.z IN (SELECT 1)", "a.x < 5", 0),
            "joined:  | copied: a.y > 1 | first: a.z IN (SELECT 1) | after: ");
}

// With the tables of the failing rows told (a, here): a subquery condition that reads none of them, through
// the CTEs in reach too, decides on the row's own values; one that reads one, a table the catalog does not
// list or a table function may answer otherwise once they are gone. The catalog tells the columns an inner
// USING or NATURAL join matches by, which guard the check as an ON condition does.
TEST(AnswerRows, SplitRowFiltersWithFailingSources) {
  auto snapshot = read_catalog_snapshot(R"({"tables": {"a": {"columns": ["k", "x", "y"]}, "b": {"columns": ["k", "y", "z"]},
                                            "e": {"columns": ["k"]}}})");
  ASSERT_TRUE(snapshot.has_value());
  const TableCatalog catalog = TableCatalog::from_snapshot(std::move(*snapshot));
  sqlkit::Query with = testing::parse_query_ok("WITH ea AS (SELECT k FROM a), ee AS (SELECT k FROM e) SELECT 1");
  std::vector<std::shared_ptr<const rewriter::CteReads>> ctes{
      std::make_shared<const rewriter::CteReads>(rewriter::cte_reads_of(*with.with))};
  const rewriter::FailingSources failing{{TableKey("a")}, &catalog, ctes};
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT 1 FROM a WHERE a.y IN (SELECT k FROM e) AND a.x = (SELECT max(k) FROM ee)",
       "joined:  | copied:  | first: a.y IN (SELECT k FROM e); a.x = (SELECT max(k) FROM ee) | after: "},
      {"SELECT 1 FROM a WHERE a.y IN (SELECT k FROM a)", "joined:  | copied:  | first:  | after: a.y IN (SELECT k FROM a)"},
      {"SELECT 1 FROM a WHERE a.y = (SELECT max(k) FROM ea)",
       "joined:  | copied:  | first:  | after: a.y = (SELECT max(k) FROM ea)"},
      {"SELECT 1 FROM a WHERE EXISTS (SELECT 1 FROM e WHERE e.k IN (SELECT k FROM main.a))",
       "joined:  | copied:  | first:  | after: EXISTS (SELECT 1 FROM e WHERE e.k IN (SELECT k FROM main.a))"},
      {"SELECT 1 FROM a WHERE a.y IN (SELECT k FROM f)", "joined:  | copied:  | first:  | after: a.y IN (SELECT k FROM f)"},
      {"SELECT 1 FROM a WHERE a.y IN (SELECT k FROM range(3) AS r(k))",
       "joined:  | copied:  | first:  | after: a.y IN (SELECT k FROM range(3) AS r(k))"},
      // A CTE of the subquery's own that shadows a table of the failing rows is still that table's name.
      {"SELECT 1 FROM a WHERE a.y IN (WITH a AS (SELECT k FROM e) SELECT k FROM a)",
       "joined:  | copied:  | first:  | after: a.y IN (WITH a AS (SELECT k FROM e) SELECT k FROM a)"},
      // The subquery is no outer join's NULL test either.
      {"SELECT 1 FROM b LEFT JOIN a ON a.k = b.k WHERE a.y IN (SELECT k FROM e)",
       "joined:  | copied:  | first:  | after: a.y IN (SELECT k FROM e)"},
      {"SELECT 1 FROM a JOIN b USING (k)", "joined: a.k = b.k | copied:  | first:  | after: "},
      {"SELECT 1 FROM a AS p NATURAL JOIN b", "joined: p.k = b.k; p.y = b.y | copied:  | first:  | after: "},
      // After a chain, the column of the one relation before the join that has it.
      {"SELECT 1 FROM a JOIN e ON e.k = a.x JOIN b USING (z)", "joined: e.k = a.x | copied:  | first:  | after: "},
      {"SELECT 1 FROM e JOIN a ON a.x = e.k JOIN b USING (y)",
       "joined: a.x = e.k; a.y = b.y | copied:  | first:  | after: "},
      {"SELECT 1 FROM a JOIN e ON e.k = a.x JOIN b USING (k)", "joined: e.k = a.x | copied:  | first:  | after: "},
      {"SELECT 1 FROM a LEFT JOIN b USING (k)", "joined:  | copied:  | first:  | after: "},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.sql, "a.x < 5", 100, failing), c.expected) << c.sql;
  // Without a catalog every subquery may read them, and only a join's first relation names its USING columns.
  const rewriter::FailingSources untold{{TableKey("a")}, nullptr, ctes};
  EXPECT_EQ(split(cases[0].sql, "a.x < 5", 100, untold),
            "joined:  | copied:  | first:  | after: a.y IN (SELECT k FROM e); a.x = (SELECT max(k) FROM ee)");
  EXPECT_EQ(split("SELECT 1 FROM a AS p NATURAL JOIN b", "p.x < 5", 100, untold), "joined:  | copied:  | first:  | after: ");
  EXPECT_EQ(split("SELECT 1 FROM a AS p JOIN b USING (k)", "p.x < 5", 100, untold),
            "joined: p.k = b.k | copied:  | first:  | after: ");
}

// A conjunct that the check answers for (an EXISTS checked by key) stays among the conjuncts of WHERE, out of
// the CASE, where it would otherwise come after the check (it reads the table of the failing rows); the
// check reads its guard form instead, asked of a failing row only.
TEST(AnswerRows, KeyedConjunctStaysInWhere) {
  auto snapshot = read_catalog_snapshot(R"({"tables": {"a": {"columns": ["k", "x", "y", "z"]}, "b": {"columns": ["k"]}}})");
  ASSERT_TRUE(snapshot.has_value());
  const TableCatalog catalog = TableCatalog::from_snapshot(std::move(*snapshot));
  const rewriter::FailingSources failing{{TableKey("a"), TableKey("b")}, &catalog, {}};
  sqlkit::Select select = testing::parse_select_ok(
      "SELECT 1 FROM a WHERE a.y > 1 AND NOT EXISTS (SELECT 1 FROM b WHERE b.k = a.k) AND a.z IN (SELECT k FROM b)");
  const sqlkit::Expr pass = testing::parse_expr_ok("a.x < 5");
  const sqlkit::Expr conjunct = rewriter::flatten_and(*select.selection)[1];
  const rewriter::KeyedConjunct keyed[] = {{conjunct, testing::parse_expr_ok("(a.k IN (SELECT k FROM b)) IS NOT TRUE")}};
  rewriter::RowFilters filters = rewriter::split_row_filters(select, 100, pass, failing, keyed);
  rewriter::NameAllocator names;
  rewriter::put_row_check(select, std::move(filters), pass, sql::function_call("lumaret_kill", {}), SqlDialect::Postgres,
                          names);
  EXPECT_EQ(sql::render_expr(*select.selection),
            "a.y > 1 AND NOT EXISTS (SELECT 1 FROM b WHERE b.k = a.k) AND CASE WHEN (a.y > 1) IS NOT TRUE THEN false "
            "WHEN (a.x < 5) IS TRUE THEN a.z IN (SELECT k FROM b) WHEN ((a.k IN (SELECT k FROM b)) IS NOT TRUE) IS NOT "
            "TRUE THEN false ELSE lumaret_kill() END");
  // Unkeyed, it comes after the check.
  EXPECT_EQ(split("SELECT 1 FROM a WHERE a.y > 1 AND NOT EXISTS (SELECT 1 FROM b WHERE b.k = a.k)", "a.x < 5", 100,
                  failing),
            "joined:  | copied: a.y > 1 | first:  | after: NOT EXISTS (SELECT 1 FROM b WHERE b.k = a.k)");
}

}  // namespace
}  // namespace lumaret
