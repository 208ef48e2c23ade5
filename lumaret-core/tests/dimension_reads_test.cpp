#include "rewriter/dimension_reads.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parser.hpp"
#include "rewriter/columns.hpp"
#include "sql/render.hpp"

namespace lumaret::rewriter {
namespace {

// `sql` with each call of dim_read(...) in its WHERE clause made a read of `lookup` (the lookup in short,
// as SQL) keyed by the call's arguments, then resolved: the printed statement or "error: <message>".
std::string resolved(const std::string& sql, const std::string& lookup_sql = "SELECT v, k FROM r",
                     SqlDialect dialect = SqlDialect::DuckDb) {
  auto statement = parse_query(sql);
  auto lookup = parse_query(lookup_sql);
  EXPECT_TRUE(statement.has_value() && lookup.has_value()) << sql;
  std::optional<sqlkit::Expr>* where = nullptr;
  if (auto* query = statement->get_if<sqlkit::Query>()) where = &std::get<sqlkit::Select>(*query->body).selection;
  else where = &std::get<sqlkit::Update>(*statement).selection;
  std::function<void(sqlkit::Expr&)> mark = [&](sqlkit::Expr& root) {
    walk_exprs_pruned(root, [&](sqlkit::Expr& e) {
      const auto* call = e.get_if<sqlkit::Function>();
      if (!call || call->name.parts.front().value != "dim_read") return true;
      std::vector<sqlkit::Expr> keys;
      for (const sqlkit::FunctionArg& arg : call->args->args) keys.push_back(std::get<sqlkit::Expr>(arg.value));
      for (sqlkit::Expr& key : keys) mark(key);
      if (keys.size() == 1 && keys.front().get_if<sqlkit::StringLit>())
        e = failed_dimension_read(keys.front().get_if<sqlkit::StringLit>()->value);
      else e = dimension_read(std::get<sqlkit::Query>(*lookup), std::move(keys));
      return false;
    });
  };
  mark(**where);
  NameAllocator names(*statement);
  auto done = resolve_dimension_reads(*statement, dialect, names);
  if (!done) return "error: " + done.error().to_string();
  auto text = sql::render_statement(*statement, dialect);
  return text ? *text : "error: " + text.error().to_string();
}

constexpr const char* READ_R =
    "(SELECT {a}.__lumaret_value FROM (SELECT __lumaret_dimension.v AS __lumaret_value, __lumaret_dimension.k AS "
    "__lumaret_key_1, count(*) OVER (PARTITION BY __lumaret_dimension.k) AS __lumaret_rows FROM r AS "
    "__lumaret_dimension) AS {a} WHERE {a}.__lumaret_key_1 = {key} AND {a}.__lumaret_rows = 1)";

std::string read_r(std::string key, std::string alias = "__lumaret_dim") {
  std::string out = READ_R;
  for (auto [mark, value] : {std::pair<std::string, std::string>{"{a}", alias}, {"{key}", key}})
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size()))
      out.replace(at, mark.size(), value);
  return out;
}

TEST(DimensionReads, EachReadBecomesALookupOfTheOneRowOfItsKeys) {
  EXPECT_EQ(resolved("SELECT * FROM t WHERE t.x > dim_read(t.k)"), "SELECT * FROM t WHERE t.x > " + read_r("t.k"));
  EXPECT_EQ(resolved("UPDATE t SET x = 1 WHERE dim_read(t.k) = 2"), "UPDATE t SET x = 1 WHERE " + read_r("t.k") + " = 2");
  // A read keyed by another read.
  EXPECT_EQ(resolved("SELECT * FROM t WHERE dim_read(dim_read(t.k)) = 2"),
            "SELECT * FROM t WHERE " + read_r(read_r("t.k", "__lumaret_dim_2")) + " = 2");
  // A key never reads the lookup's own name: the query may use it.
  EXPECT_EQ(resolved("SELECT * FROM t AS __lumaret_dim WHERE dim_read(__lumaret_dim.k) = 2"),
            "SELECT * FROM t AS __lumaret_dim WHERE " + read_r("__lumaret_dim.k", "__lumaret_dim_2") + " = 2");
  // No key: the dimension's one row.
  EXPECT_EQ(resolved("SELECT * FROM t WHERE dim_read() = 2", "SELECT 1 FROM c"),
            "SELECT * FROM t WHERE (SELECT __lumaret_dim.__lumaret_value FROM (SELECT 1 AS __lumaret_value, count(*) "
            "OVER () AS __lumaret_rows FROM c AS __lumaret_dimension) AS __lumaret_dim WHERE __lumaret_dim.__lumaret_rows "
            "= 1) = 2");
  // A CTE of that name out of reach of the read.
  EXPECT_EQ(resolved("SELECT * FROM t WHERE dim_read(t.k) > (WITH r AS (SELECT 1 AS x) SELECT x FROM r)"),
            "SELECT * FROM t WHERE " + read_r("t.k") + " > (WITH r AS (SELECT 1 AS x) SELECT x FROM r)");
  EXPECT_EQ(resolved("SELECT * FROM t WHERE dim_read(t.k) = 2", "SELECT v, k FROM r", SqlDialect::Postgres),
            "SELECT * FROM t WHERE " + read_r("t.k") + " = 2");
}

TEST(DimensionReads, ReadsThatCouldReadSomethingElseAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"WITH r AS (SELECT 1 AS k) SELECT * FROM t WHERE dim_read(t.k) = 2",
       "unsupported query form: a CTE named r hides the table of that name that a policy's dimension reads"},
      {"SELECT * FROM t WHERE dim_read(__LUMARET_VALUE) = 2",
       "unsupported query form: a policy's dimension cannot be read with a key that names __lumaret_value, a name the "
       "engine keeps for its lookups"},
      {"SELECT * FROM t WHERE dim_read(__lumaret_key_3.k) = 2",
       "unsupported query form: a policy's dimension cannot be read with a key that names __lumaret_key_3, a name the "
       "engine keeps for its lookups"},
      {"SELECT * FROM t WHERE dim_read((SELECT max(u.k) FROM u)) = 2",
       "unsupported query form: a policy's dimension cannot be read with a key that holds a subquery"},
      {"SELECT * FROM t WHERE dim_read('dimension subquery must be a query')",
       "unsupported query form: dimension subquery must be a query"},
  };
  for (const auto& [sql, message] : cases) EXPECT_EQ(resolved(sql), "error: " + message) << sql;
  EXPECT_EQ(resolved("SELECT * FROM t WHERE dim_read(t.k) = 2", "SELECT v, k FROM (SELECT 1 AS v, 2 AS k)",
                     SqlDialect::Sqlite),
            "error: unsupported query form: a policy's dimension subquery is written in DuckDB's SQL and is not printed "
            "for sqlite");
}

}  // namespace
}  // namespace lumaret::rewriter
