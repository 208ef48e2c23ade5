#include "sql/dialect_lowering.hpp"

#include <gtest/gtest.h>

#include "sql/expr.hpp"
#include "sql/render.hpp"

namespace lumaret {
namespace {

// The lowered form as printed for the target, or "refused: " and the message.
std::string lowered(const char* duckdb_sql, SqlDialect target) {
  auto parsed = sql::parse_projection_expr(duckdb_sql);
  if (!parsed) return "parse error";
  auto out = sql::lower_policy_expr(std::move(*parsed), target, AggregateRegistry::builtins(SqlDialect::DuckDb));
  if (!out) return std::string("refused: ") + out.error().to_string();
  return sql::render_expr(*out, target);
}

TEST(DialectLowering, PrintsEachConstructInTheTargetsForm) {
  struct Case {
    const char* duckdb;
    SqlDialect target;
    const char* printed;
  };
  const Case cases[] = {
      {"t.a / 2 > 1", SqlDialect::DuckDb, "t.a / 2 > 1"},
      {"t.a / 2 > 1", SqlDialect::Postgres, "CAST(t.a AS DOUBLE PRECISION) / 2 > 1"},
      {"sum(t.a) / count(t.a) > 1", SqlDialect::Sqlite, "CAST(sum(t.a) AS REAL) / count(t.a) > 1"},
      {"t.a / 2", SqlDialect::ClickHouse, "t.a / 2"},
      {"t.a // 2", SqlDialect::Postgres, "t.a / 2"},
      {"t.a ** 2", SqlDialect::Postgres, "t.a ^ 2"},
      {"t.a ** 2", SqlDialect::Sqlite, "pow(t.a, 2)"},
      {"t.a % 2", SqlDialect::Sqlite, "mod(t.a, 2)"},
      {"t.a::DOUBLE", SqlDialect::Postgres, "CAST(t.a AS DOUBLE PRECISION)"},
      {"CAST(t.a AS DECIMAL)", SqlDialect::Postgres, "CAST(t.a AS NUMERIC(18, 3))"},
      {"t.a::FLOAT", SqlDialect::Postgres, "CAST(t.a AS REAL)"},
      {"t.a::VARCHAR", SqlDialect::Sqlite, "CAST(t.a AS TEXT)"},
      {"t.s LIKE 'a_*%'", SqlDialect::Sqlite, "t.s GLOB 'a?[*]*'"},
      {"t.s LIKE 'a\\%'", SqlDialect::Postgres, "t.s LIKE 'a\\%' ESCAPE ''"},
      {"t.s ILIKE 'ab%'", SqlDialect::Sqlite, "t.s LIKE 'ab%'"},
      {"t.d >= DATE '1995-01-01'", SqlDialect::Sqlite, "t.d >= date('1995-01-01')"},
      {"t.d + INTERVAL 3 DAYS", SqlDialect::Postgres, "t.d + INTERVAL '3' DAY"},
      {"year(t.d)", SqlDialect::Sqlite, "CAST(strftime('%Y', t.d) AS INTEGER)"},
      {"count_if(t.a > 1)", SqlDialect::Postgres, "count(CASE WHEN t.a > 1 THEN 1 END)"},
      {"bool_or(t.a > 1)", SqlDialect::Sqlite, "max(CASE WHEN t.a > 1 THEN 1 WHEN NOT t.a > 1 THEN 0 END) = 1"},
      {"t.a * 2 || 'x'", SqlDialect::Sqlite, "(t.a * 2) || 'x'"},
      {"t.a < 1_000", SqlDialect::Postgres, "t.a < 1000"},
      {"(SELECT max(u.a / 2) FROM u) > 1", SqlDialect::Postgres,
       "(SELECT max(CAST(u.a AS DOUBLE PRECISION) / 2) FROM u) > 1"},
      {"median(t.a) > 1", SqlDialect::Postgres, "percentile_cont(0.5) WITHIN GROUP (ORDER BY t.a) > 1"},
      {"quantile_cont(t.a / 2, 0.25)", SqlDialect::Postgres,
       "percentile_cont(0.25) WITHIN GROUP (ORDER BY CAST(t.a AS DOUBLE PRECISION) / 2)"},
      {"quantile_disc(t.a, 1) FILTER (WHERE t.b > 0)", SqlDialect::Postgres,
       "percentile_disc(1) WITHIN GROUP (ORDER BY t.a) FILTER (WHERE t.b > 0)"},
      {"mode(t.s)", SqlDialect::Postgres, "mode() WITHIN GROUP (ORDER BY t.s)"},
  };
  for (const Case& c : cases) EXPECT_EQ(lowered(c.duckdb, c.target), c.printed) << c.duckdb;
}

TEST(DialectLowering, RefusesWhatTheTargetHasNoFormFor) {
  struct Case {
    const char* duckdb;
    SqlDialect target;
  };
  const Case cases[] = {
      {"TRY_CAST(t.a AS INTEGER)", SqlDialect::Postgres}, {"t.a::INTEGER", SqlDialect::Sqlite},
      {"t.s SIMILAR TO 'a'", SqlDialect::Postgres},       {"t.s LIKE t.p", SqlDialect::Sqlite},
      {"t.d + INTERVAL 1 DAY", SqlDialect::Sqlite},        {"[1, 2]", SqlDialect::Postgres},
      {"median(t.a)", SqlDialect::Sqlite},                 {"strftime(t.d, '%Y')", SqlDialect::Sqlite},
      {"mode(t.a)", SqlDialect::Sqlite},                   {"quantile_cont(t.a, [0.1, 0.5])", SqlDialect::Postgres},
      {"quantile_disc(t.a, 1.5)", SqlDialect::Postgres},   {"quantile_cont(t.a, t.b)", SqlDialect::Postgres},
      {"median(DISTINCT t.a)", SqlDialect::Postgres},      {"median(t.a) OVER ()", SqlDialect::Postgres},
      {"mode(t.a ORDER BY t.b)", SqlDialect::Postgres},
      {"t.a // 2", SqlDialect::Generic},                   {"greatest(t.a, 1)", SqlDialect::Sqlite},
  };
  for (const Case& c : cases) {
    auto parsed = sql::parse_projection_expr(c.duckdb);
    ASSERT_TRUE(parsed.has_value()) << c.duckdb;
    auto out = sql::lower_policy_expr(std::move(*parsed), c.target, AggregateRegistry::builtins(SqlDialect::DuckDb));
    ASSERT_FALSE(out.has_value()) << c.duckdb;
    EXPECT_EQ(out.error().code(), "unsupported_backend_capability") << c.duckdb;
  }
  // Planned with the generic aggregates, stddev was placed as a plain function: it is not made an aggregate.
  auto stddev = sql::parse_projection_expr("stddev(t.a) >= 1");
  ASSERT_TRUE(stddev.has_value());
  auto planned_generic = sql::lower_policy_expr(*stddev, SqlDialect::Postgres, AggregateRegistry::builtins(SqlDialect::Generic));
  ASSERT_FALSE(planned_generic.has_value());
  EXPECT_EQ(planned_generic.error().code(), "unsupported_backend_capability");
  EXPECT_EQ(lowered("t.a::INTEGER", SqlDialect::Sqlite),
            "refused: unsupported query form: a cast to INTEGER in a policy constraint has no sqlite form");
}

// A statement's expression goes into a policy in the DuckDB form that lowers back to it.
TEST(DialectLowering, StatementExpressionsTakeThePolicyForm) {
  auto parsed = sql::parse_projection_expr("a / b + 1");
  ASSERT_TRUE(parsed.has_value());
  auto raised = sql::policy_form_of_statement_expr(*parsed, SqlDialect::Postgres, AggregateRegistry::builtins(SqlDialect::Postgres));
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(sql::render_expr(*raised), "a // b + 1");
  EXPECT_EQ(sql::render_expr(*sql::lower_policy_expr(*raised, SqlDialect::Postgres, AggregateRegistry::builtins(SqlDialect::Postgres)),
                            SqlDialect::Postgres),
            "a / b + 1");
  auto like = sql::parse_projection_expr("s LIKE 'a%'");
  ASSERT_TRUE(like.has_value());
  EXPECT_FALSE(sql::policy_form_of_statement_expr(*like, SqlDialect::Sqlite, AggregateRegistry::builtins(SqlDialect::Sqlite)).has_value());
  EXPECT_TRUE(sql::policy_form_of_statement_expr(*like, SqlDialect::Postgres, AggregateRegistry::builtins(SqlDialect::Postgres)).has_value());
}

}  // namespace
}  // namespace lumaret
