/*
 * Checks collect_query_projection_column_names, which takes a dimension subquery's SQL and returns
 * its output column names or an error. In the accepted cases each name is the alias or the last
 * part of a column reference, folded to lower case even when quoted. Parentheses, ORDER BY and
 * WITH around a single SELECT are accepted. The failure cases pin both the message and the error
 * code.
 */
#include "sql/columns.hpp"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(ProjectionColumnNames, NamesOfDimensionSubqueries) {
  struct Case {
    const char* sql;
    std::vector<std::string> names;
  };
  // Duplicate names are returned as they appear; "a" and the alias A both give a.
  Case cases[] = {
      {R"(SELECT id, d.Region AS "Zone" FROM d)", {"id", "zone"}},
      {"SELECT d.Region FROM d", {"region"}},
      {"SELECT s.d.Region, \"Id\" FROM s.d", {"region", "id"}},
      {"(SELECT a FROM t) ORDER BY a", {"a"}},
      {"((SELECT a, a AS A FROM t))", {"a", "a"}},
      {"WITH c AS (SELECT 1 AS x) SELECT x FROM c", {"x"}},
  };
  for (const auto& c : cases) {
    auto names = sql::collect_query_projection_column_names(c.sql);
    // The result is tested as a boolean; on failure its error is printed so a broken case explains
    // itself.
    ASSERT_TRUE(names) << c.sql << ": " << names.error().to_string();
    EXPECT_EQ(*names, c.names) << c.sql;
  }
}

TEST(ProjectionColumnNames, Failures) {
  struct Case {
    const char* sql;
    const char* message;
  };
  // Non-SELECT bodies, star projections and unnamed expressions all share the code
  // unsupported_statement, and the message carries the offending text.
  Case cases[] = {
      {"SELECT a FROM t UNION SELECT a FROM u",
       "unsupported query form: dimension subquery must be a SELECT, got SELECT a FROM t UNION SELECT a FROM u"},
      {"VALUES (1)", "unsupported query form: dimension subquery must be a SELECT, got VALUES (1)"},
      {"SELECT * FROM d",
       "unsupported query form: dimension subquery projections with * are not supported for catalog validation"},
      {"SELECT a, d.* FROM d",
       "unsupported query form: dimension subquery projections with * are not supported for catalog validation"},
      {"SELECT a, a + 1 FROM d",
       "unsupported query form: dimension subquery projection must name columns explicitly: a + 1"},
      {"DELETE FROM d", "unsupported query form: dimension subquery must be a query"},
  };
  for (const auto& c : cases) {
    auto names = sql::collect_query_projection_column_names(c.sql);
    ASSERT_FALSE(names) << c.sql;
    EXPECT_EQ(names.error().to_string(), c.message) << c.sql;
    EXPECT_EQ(names.error().code(), "unsupported_statement") << c.sql;
  }
  // Text that does not parse gets the separate code dialect_parse_failure.
  auto garbage = sql::collect_query_projection_column_names("SELEC a");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().code(), "dialect_parse_failure");
  // More than one statement is refused with its own message.
  auto two = sql::collect_query_projection_column_names("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().to_string(), "expected exactly one SQL statement");
}

}  // namespace
}  // namespace lumaret
