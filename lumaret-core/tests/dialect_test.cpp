/*
 * Checks how SqlDialect::from_str maps spellings to dialects. Case and surrounding whitespace are
 * ignored, aliases such as PG, sqlite3, ANSI and generic_ansi each pick one dialect, and unknown,
 * empty or inner-spaced names give nullopt. Also checks that a default-constructed dialect is
 * named duckdb, and that named reports an unsupported_dialect error listing the accepted names.
 */
#include "sql/dialect.hpp"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(SqlDialect, FromStr) {
  struct Case {
    const char* name;
    std::optional<SqlDialect> dialect;
  };
  const Case cases[] = {
      {"duckdb", SqlDialect::DuckDb},         {" PostgreSQL ", SqlDialect::Postgres},
      {"postgres", SqlDialect::Postgres},     {"SQLite", SqlDialect::Sqlite},
      {"clickhouse", SqlDialect::ClickHouse}, {"DataFusion", SqlDialect::DataFusion},
      {"umbra", SqlDialect::Umbra},           {"ANSI", SqlDialect::Generic},
      {"generic_ansi", SqlDialect::Generic},  {"\tgeneric\n", SqlDialect::Generic},
      {"mysql", std::nullopt},                {"", std::nullopt},
      {"duck db", std::nullopt},              {"sqlite3", SqlDialect::Sqlite},
      {"PG", SqlDialect::Postgres},
  };
  // The name is streamed into the failure message, so a failing row shows which spelling broke.
  for (const auto& c : cases) EXPECT_EQ(SqlDialect::from_str(c.name), c.dialect) << c.name;
  EXPECT_EQ(SqlDialect().name(), "duckdb");
  EXPECT_EQ(SqlDialect(SqlDialect::Generic).name(), "generic");
  EXPECT_EQ(SqlDialect::named(" sqlite3 "), SqlDialect(SqlDialect::Sqlite));
  auto unknown = SqlDialect::named("sqlite4");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), "unsupported_dialect");
  EXPECT_TRUE(unknown.error().to_string().starts_with("unknown dialect \"sqlite4\": expected one of duckdb,"));
}

}  // namespace
}  // namespace lumaret
