/*
 * Pins how lower_policy_expr turns a policy expression written in DuckDB's SQL into each target
 * dialect so it computes what DuckDB would, and where it refuses instead. The helper parses the
 * text as a projection expression, lowers it with DuckDB's builtin aggregates and, in one test, a
 * column-type lookup, then prints the target's form or the error text. The tests cover arithmetic,
 * dates, rounding, casts, LIKE, aggregates, collation, row values and decimal literals, then
 * refusals by error code, and finally the reverse step, policy_form_of_statement_expr.
 */
#include "sql/dialect_lowering.hpp"

#include <gtest/gtest.h>

#include "sql/expr.hpp"
#include "sql/render.hpp"

namespace lumaret {
namespace {

// The lowered form as printed for the target, or "refused: " and the message.
std::string lowered(const char* duckdb_sql, SqlDialect target, const sql::ColumnTypes* types = nullptr) {
  auto parsed = sql::parse_projection_expr(duckdb_sql);
  // A parse failure gets its own text, which never starts with "refused: ", so a case that fails
  // to parse cannot pass the refusal check further down.
  if (!parsed) return "parse error";
  // The registry is DuckDB's for every target because the input is DuckDB SQL; the fourth argument
  // is left null and types stays null unless a caller passes a lookup.
  auto out = sql::lower_policy_expr(std::move(*parsed), target, AggregateRegistry::builtins(SqlDialect::DuckDb),
                                    nullptr, types);
  // Refusals become text so a case can match the whole message, as the INTEGER cast on SQLite does
  // at the end of the refusal test.
  if (!out) return std::string("refused: ") + out.error().to_string();
  // Rendering takes the target so the printout uses that dialect's spelling rather than the
  // default one.
  return sql::render_expr(*out, target);
}

// PostgreSQL truncates when dividing two integers, so t.a / 2 gains a cast to DOUBLE PRECISION and
// 5 / 2 stays 2.5 as in DuckDB, while DuckDB's // is already integer division there and only gains
// NULLIF. ClickHouse multiplies the quotient by intDiv(1, ...): with t.a = 0 and t.b = 0 that is
// intDiv(1, 0), which raises, and otherwise intDiv(1, 1) = 1 leaves the quotient as it was.
TEST(DialectLowering, PrintsEachConstructInTheTargetsForm) {
  struct Case {
    const char* duckdb;
    SqlDialect target;
    const char* printed;
  };
  // Rounding traced on the printed forms: for PostgreSQL, round(-2.5) is trunc -2 plus sign -1,
  // since abs(-0.5) >= 0.5, giving -3, away from zero. For DataFusion's cast, 2.5 has a fractional
  // part of exactly 0.5, so it becomes 2 * round(1.25) = 2, and 3.5 becomes 2 * round(1.75) = 4,
  // to even. The SQLite GLOB form maps _ to ?, % to * and a literal * to [*].
  const Case cases[] = {
      {"t.a / 2 > 1", SqlDialect::DuckDb, "t.a / 2 > 1"},
      {"t.a / 2 > 1", SqlDialect::Postgres, "CAST(t.a AS DOUBLE PRECISION) / 2 > 1"},
      // By a zero: an infinity of the signs' product, and NaN, or (SQLite, ClickHouse, DataFusion) a stop.
      {"t.a / t.b", SqlDialect::Postgres,
       "CASE WHEN t.b = 0 THEN CAST(t.a AS DOUBLE PRECISION) * CASE WHEN CAST(CAST(t.b AS DOUBLE PRECISION) AS TEXT) "
       "LIKE '-%' THEN CAST('-Infinity' AS DOUBLE PRECISION) ELSE CAST('Infinity' AS DOUBLE PRECISION) END "
       "ELSE CAST(t.a AS DOUBLE PRECISION) / CAST(t.b AS DOUBLE PRECISION) END"},
      {"t.a / t.b", SqlDialect::Sqlite,
       "CASE WHEN t.b = 0 THEN CASE sign(t.a) WHEN 1 THEN CASE WHEN atan2(t.b, -1) < 0 THEN -9e999 ELSE 9e999 END "
       "WHEN -1 THEN CASE WHEN atan2(t.b, -1) < 0 THEN 9e999 ELSE -9e999 END "
       "WHEN 0 THEN abs(-9223372036854775807 - 1 + CAST(t.b AS INTEGER)) END "
       "ELSE CAST(t.a AS REAL) / CAST(t.b AS REAL) END"},
      {"t.a / t.b", SqlDialect::ClickHouse,
       "toFloat64(t.a) / toFloat64(t.b) * intDiv(1, CASE WHEN t.a = 0 AND t.b = 0 THEN 0 ELSE 1 END)"},
      {"t.a / 2", SqlDialect::ClickHouse, "toFloat64(t.a) / 2"},
      {"t.a / 2", SqlDialect::DataFusion, "CAST(t.a AS DOUBLE PRECISION) / 2"},
      {"t.a // 2", SqlDialect::Postgres, "t.a / 2"},
      {"t.a // t.b", SqlDialect::Postgres, "t.a / NULLIF(t.b, 0)"},
      {"t.a // t.b", SqlDialect::DataFusion, "t.a / CASE WHEN t.b = 0 THEN NULL ELSE t.b END"},
      {"t.a % t.b", SqlDialect::Postgres, "t.a % NULLIF(t.b, 0)"},
      {"t.a % 2", SqlDialect::ClickHouse, "t.a % 2"},
      // Dates: SQLite keeps them as text, ClickHouse's end in 2149.
      {"t.d - DATE '2020-01-01' < 30", SqlDialect::Sqlite,
       "CAST(julianday(t.d) - julianday(date('2020-01-01')) AS INTEGER) < 30"},
      {"t.d + 30 < DATE '2020-03-01'", SqlDialect::Sqlite,
       "CASE WHEN typeof(t.d) = 'text' THEN date(julianday(t.d) + 30) ELSE t.d + 30 END < date('2020-03-01')"},
      {"t.d + INTERVAL 2 WEEKS", SqlDialect::Sqlite, "date(julianday(t.d) + 2 * 7)"},
      {"t.d + INTERVAL 2 WEEKS", SqlDialect::Postgres, "t.d + INTERVAL '2 weeks'"},
      {"t.d + INTERVAL 1 MONTH", SqlDialect::DataFusion, "t.d + INTERVAL 1 MONTH"},
      {"t.d < DATE '2020-01-01'", SqlDialect::ClickHouse, "t.d < DATE '2020-01-01'"},
      {"EXTRACT(year FROM t.d)", SqlDialect::Postgres, "CAST(EXTRACT(year FROM t.d) AS BIGINT)"},
      {"month(t.d)", SqlDialect::ClickHouse, "EXTRACT(month FROM t.d)"},
      // Rounding as DuckDB: halves away from zero, a cast of a double to an integer to even.
      {"round(t.x)", SqlDialect::Postgres,
       "trunc(t.x) + CASE WHEN abs(t.x - trunc(t.x)) >= 0.5 THEN sign(t.x) ELSE 0 END"},
      {"round(t.x, 2)", SqlDialect::Postgres, "round(CAST(t.x AS NUMERIC), 2)"},
      {"round(t.x)", SqlDialect::Sqlite, "CASE WHEN typeof(t.x) = 'integer' THEN t.x ELSE round(t.x) END"},
      {"t.x::INTEGER", SqlDialect::DataFusion,
       "CAST(CASE WHEN arrow_typeof(t.x) LIKE 'Float%' AND abs(t.x - trunc(t.x)) = 0.5 THEN 2 * round(t.x / 2) "
       "ELSE round(t.x) END AS INTEGER)"},
      {"t.x::BIGINT", SqlDialect::ClickHouse,
       "CAST(CASE WHEN toTypeName(t.x) LIKE '%Float%' THEN roundBankers(t.x) ELSE trunc(t.x) + CASE WHEN "
       "abs(t.x - trunc(t.x)) >= 0.5 THEN sign(t.x) ELSE 0 END END AS Nullable(Int64))"},
      {"t.s LIKE 'a\\_%' ", SqlDialect::DataFusion, "t.s LIKE 'a\\\\_%'"},
      {"t.s LIKE 'a!_%' ESCAPE '!'", SqlDialect::ClickHouse, "t.s LIKE 'a\\\\_%'"},
      {"t.a IS DISTINCT FROM t.b OR t.a > 1", SqlDialect::DataFusion, "(t.a IS DISTINCT FROM t.b) OR t.a > 1"},
      {"bool_or(t.a > 1)", SqlDialect::DataFusion, "bool_or(t.a > 1)"},
      {"median(t.x) > 1", SqlDialect::ClickHouse,
       "(quantileExactLowOrNull(0.5)(t.x / 1) + (quantileExactHighOrNull(0.5)(t.x / 1) - "
       "quantileExactLowOrNull(0.5)(t.x / 1)) / 2) > 1"},
      {"quantile_cont(t.x, 0.25) > 1", SqlDialect::ClickHouse,
       "quantileExactInclusive(0.25)(toFloat64(t.x) * (1 + throwIf(toTypeName(t.x) LIKE '%Decimal%', 'a policy''s "
       "quantile_cont of a Decimal value at a fraction other than 0.5 has no exact ClickHouse form'))) > 1"},
      {"t.a ** 2", SqlDialect::Postgres, "t.a ^ 2"},
      {"t.a ** 2", SqlDialect::Sqlite, "pow(t.a, 2)"},
      {"t.a % 2", SqlDialect::Sqlite, "CASE WHEN typeof(t.a) = 'integer' AND typeof(2) = 'integer' THEN t.a % 2 ELSE mod(t.a, 2) END"},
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
      // The days between dates: ClickHouse subtracts no Date32; DataFusion keeps a difference whole.
      {"t.d - DATE '2020-01-01' < 30", SqlDialect::ClickHouse, "dateDiff('day', DATE '2020-01-01', t.d) < 30"},
      {"t.d - (DATE '2020-01-01') < 30", SqlDialect::ClickHouse, "dateDiff('day', (DATE '2020-01-01'), t.d) < 30"},
      {"t.d - t.e < 30", SqlDialect::ClickHouse, "t.d - t.e < 30"},
      {"DATE '2020-01-01' - t.n < t.d", SqlDialect::ClickHouse, "DATE '2020-01-01' - t.n < t.d"},
      {"t.d - t.e < 30", SqlDialect::DataFusion, "coalesce(t.d - t.e, NULL) < 30"},
      {"(t.d - DATE '2020-01-01') * 2 < 30", SqlDialect::DataFusion, "(coalesce(t.d - DATE '2020-01-01', NULL)) * 2 < 30"},
      {"t.a - 1 < t.b - (-2)", SqlDialect::DataFusion, "t.a - 1 < t.b - (-2)"},
  };
  // The input text follows a failure so the mismatching case is named.
  for (const Case& c : cases) EXPECT_EQ(lowered(c.duckdb, c.target), c.printed) << c.duckdb;
}

// Lowered with a catalog that types t.s as text and t.n as an integer.
std::string lowered_typed(const char* duckdb_sql, SqlDialect target) {
  // Types are found by the rendered column text, so only the exact spellings t.s, t.n and t.f get
  // a type. t.u, t.v and every other column stay unknown, which sends the PostgreSQL cases below
  // to the runtime pg_typeof check or to collating only the literal.
  auto type_of = [](const sqlkit::Expr& e) -> std::optional<std::string> {
    const std::string name = sql::render_expr(e);
    if (name == "t.s") return "VARCHAR";
    if (name == "t.n") return "INTEGER";
    if (name == "t.f") return "DOUBLE";
    return std::nullopt;
  };
  // ColumnTypes is built from the lambda and passed by address; as a local it outlives the
  // lowering call made through lowered.
  const sql::ColumnTypes types = type_of;
  return lowered(duckdb_sql, target, &types);
}

TEST(DialectLowering, ComparesAsDuckDbDoes) {
  struct Case {
    const char* duckdb;
    SqlDialect target;
    const char* printed;
  };
  // Row comparisons unroll field by field: the first field that IS DISTINCT decides, and coalesce
  // turns a NULL comparison into whether the left field is NULL. For (t.a, t.b) >= (1, 2) with t.a
  // NULL: NULL IS DISTINCT FROM 1 is true, NULL > 1 is NULL, so coalesce falls to t.a IS NULL,
  // which is true. When every field matches, the ELSE gives true for >= and false for <.
  const Case cases[] = {
      // Text in byte order: SQLite by COLLATE BINARY on the left operand, PostgreSQL by COLLATE "C" on string
      // literals and text columns; numbers and dates need none.
      {"t.s >= 'a'", SqlDialect::Sqlite, "t.s COLLATE BINARY >= 'a'"},
      {"t.u >= t.v", SqlDialect::Sqlite, "t.u COLLATE BINARY >= t.v"},
      {"t.n >= t.u", SqlDialect::Sqlite, "t.n >= t.u"},
      {"t.u > 5", SqlDialect::Sqlite, "t.u > 5"},
      {"t.s BETWEEN 'a' AND 'b'", SqlDialect::Sqlite, "t.s COLLATE BINARY BETWEEN 'a' AND 'b'"},
      {"t.s IN ('a', 'b')", SqlDialect::Sqlite, "t.s COLLATE BINARY IN ('a', 'b')"},
      {"t.s IS DISTINCT FROM 'a'", SqlDialect::Sqlite, "t.s COLLATE BINARY IS DISTINCT FROM 'a'"},
      {"max(t.s) > 'a'", SqlDialect::Sqlite, "max(t.s COLLATE BINARY) COLLATE BINARY > 'a'"},
      {"count(DISTINCT t.s) = 1", SqlDialect::Sqlite, "count(DISTINCT t.s COLLATE BINARY) = 1"},
      {"CASE t.s WHEN 'a' THEN 1 END = 1", SqlDialect::Sqlite, "CASE t.s COLLATE BINARY WHEN 'a' THEN 1 END = 1"},
      {"t.s >= 'a'", SqlDialect::Postgres, "t.s COLLATE \"C\" >= 'a' COLLATE \"C\""},
      {"t.u >= 'a'", SqlDialect::Postgres, "t.u >= 'a' COLLATE \"C\""},
      {"t.s < t.u", SqlDialect::Postgres, "t.s COLLATE \"C\" < t.u"},
      {"t.u < t.v", SqlDialect::Postgres,
       "CASE WHEN CAST(pg_typeof(t.u) AS TEXT) IN ('text', 'character varying', 'character', 'name', 'citext') "
       "THEN CAST(t.u AS TEXT) COLLATE \"C\" < CAST(t.v AS TEXT) COLLATE \"C\" ELSE t.u < t.v END"},
      {"t.u = t.v", SqlDialect::Postgres, "t.u = t.v"},
      {"t.u < t.n", SqlDialect::Postgres, "t.u < t.n"},
      {"t.n > 5", SqlDialect::Postgres, "t.n > 5"},
      {"t.u BETWEEN 'a' AND 'b'", SqlDialect::Postgres, "t.u BETWEEN ('a' COLLATE \"C\") AND ('b' COLLATE \"C\")"},
      // min and max of a column of unknown type compared with a literal only text reads.
      {"max(t.u) > 'a'", SqlDialect::Postgres, "max(t.u COLLATE \"C\") > 'a' COLLATE \"C\""},
      {"max(t.u) > '2020-01-01'", SqlDialect::Postgres, "max(t.u) > '2020-01-01' COLLATE \"C\""},
      {"max(t.n) > 'a'", SqlDialect::Postgres, "max(t.n) > 'a' COLLATE \"C\""},
      {"t.u IN ('a', 'b')", SqlDialect::Postgres, "t.u IN ('a' COLLATE \"C\", 'b' COLLATE \"C\")"},
      {"max(t.s) > 'a'", SqlDialect::Postgres, "max(t.s COLLATE \"C\") > 'a' COLLATE \"C\""},
      {"t.s >= 'a'", SqlDialect::ClickHouse, "t.s >= 'a'"},
      {"t.s >= 'a'", SqlDialect::DataFusion, "t.s >= 'a'"},
      // Row values field by field: a NULL field equals a NULL and is above every value.
      {"(t.a, t.b) >= (1, 2)", SqlDialect::Sqlite,
       "CASE WHEN t.a IS DISTINCT FROM 1 THEN coalesce(t.a > 1, t.a IS NULL) WHEN t.b IS DISTINCT FROM 2 THEN "
       "coalesce(t.b > 2, t.b IS NULL) ELSE true END"},
      {"(t.a, t.b) < (1, NULL)", SqlDialect::Postgres,
       "CASE WHEN t.a IS DISTINCT FROM 1 THEN coalesce(t.a < 1, 1 IS NULL) WHEN t.b IS DISTINCT FROM NULL THEN "
       "coalesce(t.b < NULL, NULL IS NULL) ELSE false END"},
      {"(t.a, t.b) = (1, 2)", SqlDialect::ClickHouse, "t.a IS NOT DISTINCT FROM 1 AND t.b IS NOT DISTINCT FROM 2"},
      {"(t.a, t.b) <> (1, 2)", SqlDialect::DataFusion,
       "NOT ((t.a IS NOT DISTINCT FROM 1) AND t.b IS NOT DISTINCT FROM 2)"},
      {"(t.a, t.b) IN ((1, 2), (3, 4))", SqlDialect::Sqlite,
       "t.a IS NOT DISTINCT FROM 1 AND t.b IS NOT DISTINCT FROM 2 OR t.a IS NOT DISTINCT FROM 3 AND t.b IS NOT "
       "DISTINCT FROM 4"},
      {"(t.s, t.a) = ('a', 1)", SqlDialect::Sqlite,
       "t.s COLLATE BINARY IS NOT DISTINCT FROM 'a' AND t.a IS NOT DISTINCT FROM 1"},
      {"(t.a, t.b) >= (1, 2)", SqlDialect::DuckDb, "(t.a, t.b) >= (1, 2)"},
      // Decimal literals: DuckDB's exact sum, product and difference; numbers the target reads as doubles
      // past 15 significant digits are refused; PostgreSQL reads DuckDB's doubles as doubles.
      {"t.x < 0.1 + 0.2", SqlDialect::Sqlite, "t.x < 0.3"},
      {"t.x < 1.5 * -2.25", SqlDialect::ClickHouse, "t.x < -3.375"},
      {"t.x < (0.1 - 0.3) - 1", SqlDialect::DataFusion, "t.x < -1.2"},
      {"t.x < 0.1 + 0.2", SqlDialect::Postgres, "t.x < 0.1 + 0.2"},
      {"t.x < 1 + 2", SqlDialect::Sqlite, "t.x < 1 + 2"},
      {"t.x < 0.1e0 + 0.2", SqlDialect::Sqlite, "t.x < 0.1e0 + 0.2"},
      {"t.n * 0.5 = 1.5", SqlDialect::Sqlite, "t.n * 0.5 = 1.5"},
      {"t.f * 1.1 = 3.3", SqlDialect::ClickHouse, "t.f * 1.1 = 3.3"},
      {"t.a >= 5.000000000000000000000000000001", SqlDialect::Postgres, "t.a >= 5.000000000000000000000000000001"},
      {"t.a >= 5.0000000000000000000000000000000000000001", SqlDialect::Postgres,
       "t.a >= CAST(5.0000000000000000000000000000000000000001 AS DOUBLE PRECISION)"},
      {"t.a >= 5.0000000000000000000000000000000000000001", SqlDialect::Sqlite,
       "t.a >= 5.0000000000000000000000000000000000000001"},
      {"t.a >= 0.123456789012345", SqlDialect::Sqlite, "t.a >= 0.123456789012345"},
      {"t.a >= 9223372036854775807", SqlDialect::Sqlite, "t.a >= 9223372036854775807"},
  };
  // SQLite would add 0.1 and 0.2 as doubles, so the exact sum 0.3 is printed, while PostgreSQL
  // keeps the sum as written because its literals are exact numerics. 0.5 and 1.5 are exact binary
  // fractions, and t.n * 0.5 = 1.5 is kept on SQLite, while t.n * 1.1 = 3.3 is refused below. t.f
  // is typed DOUBLE, so DuckDB also multiplies in doubles and the ClickHouse text is kept.
  for (const Case& c : cases) EXPECT_EQ(lowered_typed(c.duckdb, c.target), c.printed) << c.duckdb;
  // Only the prefix is checked, so the expected text is left empty. 0.123456789012345 has 15
  // significant digits and was kept above, while 0.1000000000000000001 has 19. 9223372036854775807
  // is the largest 64-bit integer and was kept, while 9223372036854775809 lies past it. Row values
  // of unequal width, nested rows, a row against a single column, and any row comparison for Umbra
  // are refused too.
  const Case refused[] = {
      {"t.a >= 5.000000000000000000000000000001", SqlDialect::Sqlite, ""},
      {"t.a >= 5.000000000000000000000000000001", SqlDialect::ClickHouse, ""},
      {"t.a >= 0.1000000000000000001", SqlDialect::DataFusion, ""},
      {"t.a >= 9223372036854775809", SqlDialect::Sqlite, ""},
      {"t.a < 0.1 + 5.000000000000000000000000000001", SqlDialect::Sqlite, ""},
      {"t.a < 12345678901234567890.5 * 12345678901234567890.5", SqlDialect::Sqlite, ""},
      {"(t.a, t.b) >= (1, 2, 3)", SqlDialect::Sqlite, ""},
      {"(t.a, (t.b, t.c)) = (1, (2, 3))", SqlDialect::Postgres, ""},
      {"(t.a, t.b) = t.r", SqlDialect::Postgres, ""},
      {"coalesce((t.a, t.b), (1, 2)) = (1, 2)", SqlDialect::Sqlite, ""},
      {"(t.a, t.b) IN (SELECT u.a, u.b FROM u)", SqlDialect::Postgres, ""},
      {"(t.a, t.b) >= (1, 2)", SqlDialect::Umbra, ""},
      {"(t.a, t.b) BETWEEN (1, 2) AND (3, 4)", SqlDialect::Sqlite, ""},
      {"t.n * 1.1 = 3.3", SqlDialect::Sqlite, ""},
      {"t.u + 0.1 > 1", SqlDialect::DataFusion, ""},
  };
  // The dialect's name is printed with the failing text so the same expression on two targets can
  // be told apart.
  for (const Case& c : refused)
    EXPECT_TRUE(lowered_typed(c.duckdb, c.target).starts_with("refused: ")) << c.duckdb << " / " << c.target.name();
}

TEST(DialectLowering, RefusesWhatTheTargetHasNoFormFor) {
  struct Case {
    const char* duckdb;
    SqlDialect target;
  };
  // Every case must fail with unsupported_backend_capability. A divisor of 0 or 1 - 1 is refused,
  // although a column divisor gets NULLIF above, and t.a // t.b is refused on ClickHouse though it
  // lowers for PostgreSQL and DataFusion.
  const Case cases[] = {
      {"TRY_CAST(t.a AS INTEGER)", SqlDialect::Postgres}, {"t.a::INTEGER", SqlDialect::Sqlite},
      {"t.s SIMILAR TO 'a'", SqlDialect::Postgres},       {"t.s LIKE t.p", SqlDialect::Sqlite},
      {"t.d + INTERVAL 1 MONTH", SqlDialect::Sqlite},      {"[1, 2]", SqlDialect::Postgres},
      {"INTERVAL 1 DAY + t.d", SqlDialect::Sqlite},        {"DATE '1960-01-01'", SqlDialect::ClickHouse},
      {"upper(t.s)", SqlDialect::Postgres},                {"lower(t.s)", SqlDialect::Sqlite},
      {"length(t.s)", SqlDialect::ClickHouse},             {"t.s ILIKE 'é%'", SqlDialect::Postgres},
      {"t.a // t.b", SqlDialect::ClickHouse},              {"round(t.x) // 2", SqlDialect::Postgres},
      {"t.a % 0", SqlDialect::Postgres},                   {"t.a % (1 - 1)", SqlDialect::DataFusion},
      {"CAST(t.x * 0.5 AS INTEGER)", SqlDialect::ClickHouse}, {"round(t.x, 1)", SqlDialect::ClickHouse},
      {"t.s || 'x'", SqlDialect::Generic},                 {"mode(t.x)", SqlDialect::ClickHouse},
      {"median(t.a)", SqlDialect::Sqlite},                 {"strftime(t.d, '%Y')", SqlDialect::Sqlite},
      {"mode(t.a)", SqlDialect::Sqlite},                   {"quantile_cont(t.a, [0.1, 0.5])", SqlDialect::Postgres},
      {"quantile_disc(t.a, 1.5)", SqlDialect::Postgres},   {"quantile_cont(t.a, t.b)", SqlDialect::Postgres},
      {"median(DISTINCT t.a)", SqlDialect::Postgres},      {"median(t.a) OVER ()", SqlDialect::Postgres},
      {"mode(t.a ORDER BY t.b)", SqlDialect::Postgres},
      {"t.a // 2", SqlDialect::Generic},                   {"greatest(t.a, 1)", SqlDialect::Sqlite},
  };
  for (const Case& c : cases) {
    auto parsed = sql::parse_projection_expr(c.duckdb);
    // ASSERT ends the test on a parse failure, so a refusal only counts for text that parsed.
    ASSERT_TRUE(parsed.has_value()) << c.duckdb;
    auto out = sql::lower_policy_expr(std::move(*parsed), c.target, AggregateRegistry::builtins(SqlDialect::DuckDb));
    ASSERT_FALSE(out.has_value()) << c.duckdb;
    EXPECT_EQ(out.error().code(), "unsupported_backend_capability") << c.duckdb;
  }
  // Planned with the generic aggregates, stddev was placed as a plain function: it is not made an aggregate.
  auto stddev = sql::parse_projection_expr("stddev(t.a) >= 1");
  ASSERT_TRUE(stddev.has_value());
  // Only the registry differs from the calls above: it is the Generic dialect's while the target
  // stays PostgreSQL, so this refusal follows from that registry's handling of stddev rather than
  // from the target.
  auto planned_generic = sql::lower_policy_expr(*stddev, SqlDialect::Postgres, AggregateRegistry::builtins(SqlDialect::Generic));
  ASSERT_FALSE(planned_generic.has_value());
  EXPECT_EQ(planned_generic.error().code(), "unsupported_backend_capability");
  // The full message shows the refusal wording: the unsupported query form prefix, the cast's type
  // and the lowercase dialect name.
  EXPECT_EQ(lowered("t.a::INTEGER", SqlDialect::Sqlite),
            "refused: unsupported query form: a cast to INTEGER in a policy constraint has no sqlite form");
}

// A statement's expression goes into a policy in the DuckDB form that lowers back to it.
TEST(DialectLowering, StatementExpressionsTakeThePolicyForm) {
  auto parsed = sql::parse_projection_expr("a / b + 1");
  ASSERT_TRUE(parsed.has_value());
  // The reverse step reads an expression written for PostgreSQL and gives DuckDB's policy form;
  // PostgreSQL's / truncates on integers, so a / b becomes DuckDB's integer division //.
  auto raised = sql::policy_form_of_statement_expr(*parsed, SqlDialect::Postgres, AggregateRegistry::builtins(SqlDialect::Postgres));
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(sql::render_expr(*raised), "a // b + 1");
  // Lowered again for PostgreSQL, the // turns back into / with NULLIF around the divisor.
  EXPECT_EQ(sql::render_expr(*sql::lower_policy_expr(*raised, SqlDialect::Postgres, AggregateRegistry::builtins(SqlDialect::Postgres)),
                            SqlDialect::Postgres),
            "a / NULLIF(b, 0) + 1");  // NULL by zero, where the statement's own division raises
  // DataFusion's / is read as integer division as well and gives the same policy form.
  auto divided = sql::policy_form_of_statement_expr(*parsed, SqlDialect::DataFusion,
                                                    AggregateRegistry::builtins(SqlDialect::DataFusion));
  ASSERT_TRUE(divided.has_value());
  EXPECT_EQ(sql::render_expr(*divided), "a // b + 1");
  auto like = sql::parse_projection_expr("s LIKE 'a%'");
  ASSERT_TRUE(like.has_value());
  // SQLite's LIKE ignores ASCII case by default, unlike DuckDB's, and the SQLite text gets no
  // policy form, while the same text written for PostgreSQL does.
  EXPECT_FALSE(sql::policy_form_of_statement_expr(*like, SqlDialect::Sqlite, AggregateRegistry::builtins(SqlDialect::Sqlite)).has_value());
  EXPECT_TRUE(sql::policy_form_of_statement_expr(*like, SqlDialect::Postgres, AggregateRegistry::builtins(SqlDialect::Postgres)).has_value());
}

}  // namespace
}  // namespace lumaret
