/*
 * Checks parse_query and parse_query_with_dialect. Exactly one statement is accepted, a parser's
 * message survives wrapping in RewriteError, and the dialect decides whether backtick-quoted names
 * parse.
 */
#include "parser.hpp"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(ParseQueryWithDialect, ExactlyOneStatement) {
  struct Case {
    const char* sql;
    bool ok;
  };
  // A trailing semicolon still counts as one statement. Empty text or bare semicolons count as
  // none and get the same error as two statements.
  const Case cases[] = {
      {"SELECT 1", true}, {"SELECT 1;", true}, {"", false}, {";", false}, {" ; ; ", false},
      {"SELECT 1; SELECT 2", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_query(c.sql);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.sql;
    if (!c.ok) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), ParseError::expected_single_statement()) << c.sql;
      // Wrapped in RewriteError, that error prints as a plain sentence.
      EXPECT_EQ(RewriteError(parsed.error()).to_string(), "expected exactly one SQL statement");
    }
  }
}

TEST(ParseQueryWithDialect, ParserFailureKeepsParserMessage) {
  auto parsed = parse_query("SELEC 1");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind(), ParseError::Kind::Sql);
  EXPECT_EQ(parsed.error().message(), "Expected: an SQL statement, found: SELEC at line 1, column 1");
  // Wrapping keeps the parser message, adds a prefix and reports the dialect_parse_failure code.
  RewriteError wrapped(parsed.error());
  EXPECT_EQ(wrapped.code(), "dialect_parse_failure");
  EXPECT_EQ(wrapped.to_string(), "SQL parse error: Expected: an SQL statement, found: SELEC at line 1, column 1");
}

TEST(ParseQueryWithDialect, DialectChoosesGrammar) {
  // Backtick quotes belong to SQLite, ClickHouse and the generic grammar, not to DuckDB or PostgreSQL.
  EXPECT_FALSE(parse_query_with_dialect("SELECT `a` FROM t", SqlDialect::DuckDb).has_value());
  EXPECT_FALSE(parse_query_with_dialect("SELECT `a` FROM t", SqlDialect::Postgres).has_value());
  // Every grammar listed here accepts the backtick-quoted name.
  for (SqlDialect d : {SqlDialect::Sqlite, SqlDialect::ClickHouse, SqlDialect::DataFusion, SqlDialect::Umbra,
                       SqlDialect::Generic})
    EXPECT_TRUE(parse_query_with_dialect("SELECT `a` FROM t", d).has_value()) << d.name();
}

}  // namespace
}  // namespace lumaret
