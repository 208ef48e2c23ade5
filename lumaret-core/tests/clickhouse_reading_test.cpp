// A statement printed for ClickHouse says that it is read as SQL reads it: the settings at its end, DISTINCT
// on every set operator without ALL; a setting of its own that says otherwise, or any other, is refused.
#include <string>

#include <gtest/gtest.h>
#include <sqlkit/parser.hpp>

#include "rewriter/clickhouse_reading.hpp"

namespace lumaret {
namespace {

constexpr const char* STATED =
    " SETTINGS join_use_nulls = 1, aggregate_functions_null_for_empty = 1, transform_null_in = 0, "
    "join_default_strictness = 'ALL'";

std::string read(const char* sql, SqlDialect dialect = SqlDialect::ClickHouse) {
  auto statements = sqlkit::parse_sql(sql, dialect.sqlkit_dialect());
  EXPECT_TRUE(statements && statements->size() == 1) << sql;
  if (!statements || statements->empty()) return "unparsed";
  auto printed = rewriter::render_read_statement(statements->front(), dialect);
  return printed ? *printed : "refused: " + printed.error().to_string();
}

TEST(ClickHouseReading, TheStatementStatesItsReading) {
  struct Case {
    const char* sql;
    std::string expected;
  };
  const Case cases[] = {
      {"SELECT a FROM t", std::string("SELECT a FROM t") + STATED},
      // Every set operator without ALL, in any query of the statement; ALL stays.
      {"SELECT a FROM t EXCEPT SELECT b FROM u UNION ALL SELECT c FROM v",
       std::string("SELECT a FROM t EXCEPT DISTINCT SELECT b FROM u UNION ALL SELECT c FROM v") + STATED},
      {"SELECT x FROM (SELECT a AS x FROM t INTERSECT SELECT b FROM u) AS s WHERE x IN (SELECT 1 UNION SELECT 2)",
       std::string("SELECT x FROM (SELECT a AS x FROM t INTERSECT DISTINCT SELECT b FROM u) AS s WHERE x IN "
                   "(SELECT 1 UNION DISTINCT SELECT 2)") + STATED},
      // The statement's own settings that repeat the reading stay, once.
      {"SELECT a FROM t SETTINGS join_use_nulls = true, except_default_mode = 'distinct'",
       "SELECT a FROM t SETTINGS join_use_nulls = true, except_default_mode = 'distinct', "
       "aggregate_functions_null_for_empty = 1, transform_null_in = 0, join_default_strictness = 'ALL'"},
      // The SELECT of an INSERT carries them; rows written as VALUES take none.
      {"INSERT INTO d SELECT a FROM t", std::string("INSERT INTO d SELECT a FROM t") + STATED},
      {"INSERT INTO d VALUES (1)", "INSERT INTO d VALUES (1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.sql), c.expected) << c.sql;
  // Other dialects read a bare operator as SQL does themselves.
  EXPECT_EQ(read("SELECT a FROM t EXCEPT SELECT b FROM u", SqlDialect::DuckDb), "SELECT a FROM t EXCEPT SELECT b FROM u");
}

TEST(ClickHouseReading, AStatementSettingOtherThanTheReadingIsRefused) {
  const char* cases[] = {
      "SELECT a FROM t SETTINGS join_use_nulls = 0",
      "SELECT a FROM t SETTINGS aggregate_functions_null_for_empty = false",
      "SELECT a FROM t SETTINGS intersect_default_mode = 'ALL'",
      "SELECT a FROM t SETTINGS join_default_strictness = 'ANY'",
      "SELECT a FROM t SETTINGS transform_null_in = 1",
      "SELECT a FROM t SETTINGS max_threads = 1",
      // In any query of the statement.
      "SELECT x FROM (SELECT a AS x FROM t SETTINGS max_result_rows = 1) AS s",
  };
  for (const char* sql : cases) EXPECT_EQ(read(sql).rfind("refused: ", 0), 0U) << sql << ": " << read(sql);
}

}  // namespace
}  // namespace lumaret
