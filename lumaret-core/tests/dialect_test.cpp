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
      {"duck db", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SqlDialect::from_str(c.name), c.dialect) << c.name;
  EXPECT_EQ(SqlDialect().name(), "duckdb");
  EXPECT_EQ(SqlDialect(SqlDialect::Generic).name(), "generic");
}

}  // namespace
}  // namespace lumaret
