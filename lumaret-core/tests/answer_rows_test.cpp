// The condition that holds wherever a relation's row is real: the ON conditions of the outer joins that
// fill it with NULLs, through nested joins; none for a FULL join's side or a relation no outer join fills.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rewriter/answer_rows.hpp"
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

TEST(AnswerRows, FlatConjuncts) {
  std::optional<sqlkit::Expr> where = testing::parse_expr_ok("a > 1 AND EXISTS (SELECT 1) AND (b = 2 OR c IN (SELECT 1))");
  auto kept = rewriter::flat_conjuncts(where);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(sql::render_expr(*kept), "a > 1");
  EXPECT_FALSE(rewriter::flat_conjuncts(testing::parse_expr_ok("EXISTS (SELECT 1)")).has_value());
}

}  // namespace
}  // namespace lumaret
