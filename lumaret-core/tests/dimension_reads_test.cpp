#include "rewriter/dimension_reads.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "catalog.hpp"
#include "parser.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/expr_positions.hpp"
#include "sql/render.hpp"

namespace lumaret::rewriter {
namespace {

// A catalog of the tables the cases read, every column of the type `type` unless `types` names it
// ("table.column").
TableCatalog catalog_of(const std::vector<std::pair<std::string, std::string>>& types = {},
                        const std::string& type = "INTEGER") {
  CatalogSnapshot snapshot;
  for (const auto& [table, columns] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"t", {"k", "j", "x", "a"}}, {"u", {"k", "x", "g"}}, {"s", {"a"}}, {"r", {"v", "k", "w"}}}) {
    CatalogTableInfo info;
    for (const std::string& column : columns) {
      info.columns.push_back(column);
      auto given = std::ranges::find(types, table + "." + column, &std::pair<std::string, std::string>::first);
      info.types.emplace_back(column, given == types.end() ? type : given->second);
    }
    snapshot.tables.emplace_back(table, std::move(info));
  }
  return TableCatalog::from_snapshot(std::move(snapshot));
}

// Every expression of the query's SELECT blocks and clauses.
void mark_query(sqlkit::Query& query, const std::function<void(sqlkit::Expr&)>& mark) {
  if (query.with)
    for (sqlkit::Cte& cte : query.with->ctes) mark_query(*cte.query, mark);
  std::function<void(sqlkit::SetExpr&)> body = [&](sqlkit::SetExpr& set) {
    if (auto* select = set.get_if<sqlkit::Select>()) {
      for_each_select_expr(*select, mark);
      for_each_from_factor(*select, [&](sqlkit::TableFactor& factor) {
        if (auto* derived = factor.get_if<sqlkit::Derived>()) mark_query(*derived->subquery, mark);
      });
    } else if (auto* operation = set.get_if<sqlkit::SetOperation>()) {
      body(*operation->left);
      body(*operation->right);
    }
  };
  body(*query.body);
  for_each_query_clause_expr(query, mark);
}

// `sql` with each call of dim_read(...) made a read of `lookup` (the lookup in short, as SQL) keyed by the
// call's arguments, then resolved: the printed statement or "error: <message>". dim_read('w', ...) reads
// the column w of the lookup's relation instead of its first column; dim_read('message') is a read that
// failed with the message.
// `names_known`: whether the allocator knows the statement's names (else they are names that the rewrite
// wrote after the allocator was made).
std::string resolved(const std::string& sql, const std::string& lookup_sql = "SELECT v, k FROM r",
                     SqlDialect dialect = SqlDialect::DuckDb, bool names_known = true,
                     const TableCatalog& catalog = catalog_of()) {
  auto statement = parse_query_with_dialect(sql, dialect);
  auto lookup = parse_query(lookup_sql);
  EXPECT_TRUE(statement.has_value() && lookup.has_value()) << sql;
  std::function<void(sqlkit::Expr&)> mark = [&](sqlkit::Expr& root) {
    walk_exprs_pruned(root, [&](sqlkit::Expr& e) {
      if (sqlkit::Query* subquery = subquery_of(e)) mark_query(*subquery, mark);
      const auto* call = e.get_if<sqlkit::Function>();
      if (!call || call->name.parts.front().value != "dim_read") return true;
      std::vector<sqlkit::Expr> keys;
      for (const sqlkit::FunctionArg& arg : call->args->args) keys.push_back(std::get<sqlkit::Expr>(arg.value));
      for (sqlkit::Expr& key : keys) mark(key);
      const auto* text = keys.empty() ? nullptr : keys.front().get_if<sqlkit::StringLit>();
      if (text && keys.size() == 1) {
        e = failed_dimension_read(text->value);
        return false;
      }
      sqlkit::Query read = std::get<sqlkit::Query>(*lookup);
      if (text) {
        std::get<sqlkit::UnnamedExpr>(std::get<sqlkit::Select>(*read.body).projection.front()).expr =
            sqlkit::Ident{text->value, sqlkit::QuoteStyle::None};
        keys.erase(keys.begin());
      }
      e = dimension_read(std::move(read), std::move(keys));
      return false;
    });
  };
  if (auto* query = statement->get_if<sqlkit::Query>()) mark_query(*query, mark);
  else mark(*std::get<sqlkit::Update>(*statement).selection);
  NameAllocator names(names_known ? *statement : *parse_query("SELECT 1"));
  auto done = resolve_dimension_reads(*statement, dialect, names, catalog, AggregateRegistry::builtins(dialect));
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

// `expected` with its {read} (keyed by t.k) or {read:key} made the subquery of that read.
std::string with_read(std::string expected) {
  const std::size_t at = expected.find("{read");
  const std::size_t end = expected.find('}', at);
  const std::string key = end > at + 5 ? expected.substr(at + 6, end - at - 6) : "t.k";
  return expected.replace(at, end - at + 1, read_r(key));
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


// What a joined lookup of r keyed by k prints, on DuckDB: `values` are its value columns, in order.
std::string lookup_r(const std::string& values, const std::string& alias = "__lumaret_dim",
                     const std::string& key = "__lumaret_key") {
  return "LEFT JOIN (SELECT __lumaret_dimension.k AS " + key + ", " + values +
         " FROM r AS __lumaret_dimension GROUP BY __lumaret_dimension.k HAVING count(*) = 1) AS " + alias;
}

TEST(DimensionReads, ReadsEvaluatedRowByRowJoinOneLookupPerDimensionAndKeys) {
  const std::string one = lookup_r("any_value(__lumaret_dimension.v) AS __lumaret_value");
  const std::pair<std::string, std::string> cases[] = {
      // Two reads of one column, and a read of another: one lookup.
      {"SELECT t.x FROM t WHERE dim_read(t.k) > 1 AND dim_read(t.k) < 5 AND dim_read('w', t.k) = 0",
       "SELECT t.x FROM t " +
           lookup_r("any_value(__lumaret_dimension.v) AS __lumaret_value, any_value(__lumaret_dimension.w) AS "
                    "__lumaret_value_2") +
           " ON __lumaret_dim.__lumaret_key = t.k WHERE __lumaret_dim.__lumaret_value > 1 AND "
           "__lumaret_dim.__lumaret_value < 5 AND __lumaret_dim.__lumaret_value_2 = 0"},
      // The key column itself is read from the key.
      {"SELECT t.x FROM t WHERE t.k = dim_read('k', t.k)",
       "SELECT t.x FROM t LEFT JOIN (SELECT __lumaret_dimension.k AS __lumaret_key FROM r AS __lumaret_dimension GROUP "
       "BY __lumaret_dimension.k HAVING count(*) = 1) AS __lumaret_dim ON __lumaret_dim.__lumaret_key = t.k WHERE t.k "
       "= __lumaret_dim.__lumaret_key"},
      // Grouped: WHERE and the aggregates' arguments; the join goes to the item the key reads.
      {"SELECT u.g, sum(dim_read(t.k)) FROM u, t JOIN s ON s.a = t.a WHERE dim_read(t.k) > 0 GROUP BY u.g "
       "HAVING max(dim_read(t.k)) < 9",
       "SELECT u.g, sum(__lumaret_dim.__lumaret_value) FROM u, t JOIN s ON s.a = t.a " + one +
           " ON __lumaret_dim.__lumaret_key = t.k WHERE __lumaret_dim.__lumaret_value > 0 GROUP BY u.g HAVING "
           "max(__lumaret_dim.__lumaret_value) < 9"},
      // Other keys, another lookup; a read keyed by a read follows the lookup it reads.
      {"SELECT t.x FROM t WHERE dim_read(t.k) = dim_read(t.j) AND dim_read(dim_read(t.k)) = 1",
       "SELECT t.x FROM t " + one + " ON __lumaret_dim.__lumaret_key = t.k " +
           lookup_r("any_value(__lumaret_dimension.v) AS __lumaret_value_2", "__lumaret_dim_2", "__lumaret_key_2") +
           " ON __lumaret_dim_2.__lumaret_key_2 = t.j " +
           lookup_r("any_value(__lumaret_dimension.v) AS __lumaret_value_3", "__lumaret_dim_3", "__lumaret_key_3") +
           " ON __lumaret_dim_3.__lumaret_key_3 = __lumaret_dim.__lumaret_value WHERE __lumaret_dim.__lumaret_value = "
           "__lumaret_dim_2.__lumaret_value_2 AND __lumaret_dim_3.__lumaret_value_3 = 1"},
      // Under EXISTS the rows' columns are never read.
      {"SELECT u.x FROM u WHERE EXISTS (SELECT * FROM t WHERE dim_read(t.k) = u.x)",
       "SELECT u.x FROM u WHERE EXISTS (SELECT * FROM t " + one +
           " ON __lumaret_dim.__lumaret_key = t.k WHERE __lumaret_dim.__lumaret_value = u.x)"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(resolved(sql), expected) << sql;

  // The lookup's names keep clear of the SELECT's, those the rewrite wrote without the allocator included.
  for (bool names_known : {true, false})
    EXPECT_EQ(resolved("SELECT __lumaret_key, __lumaret_dim.__lumaret_value FROM t AS __lumaret_dim WHERE "
                       "dim_read(__lumaret_dim.k) > 1",
                       "SELECT v, k FROM r", SqlDialect::DuckDb, names_known),
              "SELECT __lumaret_key, __lumaret_dim.__lumaret_value FROM t AS __lumaret_dim " +
                  lookup_r("any_value(__lumaret_dimension.v) AS __lumaret_value_2", "__lumaret_dim_2", "__lumaret_key_2") +
                  " ON __lumaret_dim_2.__lumaret_key_2 = __lumaret_dim.k WHERE __lumaret_dim_2.__lumaret_value_2 > 1");

  // Elsewhere the rows of a key are counted by a window.
  const std::string windowed =
      "SELECT t.x FROM t LEFT JOIN (SELECT __lumaret_dimension.k AS __lumaret_key, __lumaret_dimension.v AS "
      "__lumaret_value, count(*) OVER (PARTITION BY __lumaret_dimension.k) AS __lumaret_rows FROM r AS "
      "__lumaret_dimension) AS __lumaret_dim ON __lumaret_dim.__lumaret_key = t.k AND __lumaret_dim.__lumaret_rows = 1 "
      "WHERE __lumaret_dim.__lumaret_value = 2";
  EXPECT_EQ(resolved("SELECT t.x FROM t WHERE dim_read(t.k) = 2", "SELECT v, k FROM r", SqlDialect::Postgres),
            windowed);
}

TEST(DimensionReads, ReadsAJoinCouldChangeStaySubqueries) {
  const std::pair<std::string, std::string> cases[] = {
      // The join's columns would be listed.
      {"SELECT * FROM t WHERE dim_read(t.k) = 2", "SELECT * FROM t WHERE {read} = 2"},
      {"SELECT t.x, columns('x') FROM t WHERE dim_read(t.k) = 2", "SELECT t.x, columns('x') FROM t WHERE {read} = 2"},
      {"SELECT t.x FROM t WHERE dim_read(t.k) = 2 ORDER BY *", "SELECT t.x FROM t WHERE {read} = 2 ORDER BY *"},
      // Keys of two FROM items, of none, of a bare name, of an item beside one whose names are not known.
      {"SELECT t.x FROM t, u WHERE dim_read(t.k + u.k) = 2", "SELECT t.x FROM t, u WHERE {read:t.k + u.k} = 2"},
      {"SELECT u.x FROM u WHERE dim_read(t.k) = 2", "SELECT u.x FROM u WHERE {read} = 2"},
      {"SELECT t.x FROM t WHERE dim_read(k) = 2", "SELECT t.x FROM t WHERE {read:k} = 2"},
      {"SELECT t.x FROM t, unnest([1]) WHERE dim_read(t.k) = 2", "SELECT t.x FROM t, UNNEST([1]) WHERE {read} = 2"},
      // Not row by row: outside the aggregates of a SELECT that groups; a join condition.
      {"SELECT t.k FROM t GROUP BY t.k HAVING dim_read(t.k) = 2",
       "SELECT t.k FROM t GROUP BY t.k HAVING {read} = 2"},
      {"SELECT max(t.x), dim_read(t.k) FROM t", "SELECT max(t.x), {read} FROM t"},
      {"SELECT t.x FROM t JOIN u ON dim_read(t.k) = u.k", "SELECT t.x FROM t JOIN u ON {read} = u.k"},
      // Rows locked; a recursive CTE.
      {"SELECT t.x FROM t WHERE dim_read(t.k) = 2 FOR UPDATE", "SELECT t.x FROM t WHERE {read} = 2 FOR UPDATE"},
      {"SELECT d.x FROM (SELECT t.x FROM t WHERE dim_read(t.k) = 2) AS d FOR UPDATE",
       "SELECT d.x FROM (SELECT t.x FROM t WHERE {read} = 2) AS d FOR UPDATE"},
      {"WITH RECURSIVE c AS (SELECT t.x FROM t WHERE dim_read(t.k) = 2) SELECT c.x FROM c",
       "WITH RECURSIVE c AS (SELECT t.x FROM t WHERE {read} = 2) SELECT c.x FROM c"},
  };
  for (const auto& [sql, expected] : cases) EXPECT_EQ(resolved(sql), with_read(expected)) << sql;
  // In dialects without the join form.
  for (SqlDialect dialect : {SqlDialect::Sqlite, SqlDialect::ClickHouse})
    EXPECT_EQ(resolved("SELECT t.x FROM t WHERE dim_read(t.k) = 2", "SELECT v, k FROM r", dialect),
              "SELECT t.x FROM t WHERE " + read_r("t.k") + " = 2");
}

TEST(DimensionReads, OnlyKeysThatCompareAsTheLookupGroupsThemAreJoined) {
  const std::string sql = "SELECT t.x FROM t WHERE dim_read(t.k) = 2";
  const std::string joined = "SELECT t.x FROM t " + lookup_r("any_value(__lumaret_dimension.v) AS __lumaret_value") +
                             " ON __lumaret_dim.__lumaret_key = t.k WHERE __lumaret_dim.__lumaret_value = 2";
  const std::string subquery = "SELECT t.x FROM t WHERE " + read_r("t.k") + " = 2";
  // The types of r.k and t.k, and whether `=` between them tells keys apart exactly as grouping r.k does.
  const struct {
    std::string key, value;
    bool exact;
  } cases[] = {
      {"BIGINT", "INTEGER", true},
      {"int8", "smallint", true},
      {"UBIGINT", "UINTEGER", true},
      {"DECIMAL(15,2)", "decimal (15, 2)", true},
      {"numeric", "NUMERIC", true},
      {"DATE", "date", true},
      // Compared as doubles: 2^53 and 2^53 + 1 both equal the double 2^53.
      {"BIGINT", "DOUBLE", false},
      {"numeric", "double precision", false},
      {"HUGEINT", "UHUGEINT", false},
      {"BIGINT", "UBIGINT", false},
      {"DECIMAL(15,2)", "DECIMAL(18,3)", false},
      // 0 and -0; a collation the type does not name; a type this does not know.
      {"DOUBLE", "DOUBLE", false},
      {"VARCHAR", "VARCHAR", false},
      {"INTERVAL", "INTERVAL", false},
      {"INTEGER[]", "INTEGER[]", false},
      {"", "INTEGER", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> types{{"t.k", c.value}};
    if (!c.key.empty()) types.emplace_back("r.k", c.key);
    TableCatalog catalog = catalog_of(types, c.key.empty() ? "" : "INTEGER");
    EXPECT_EQ(resolved(sql, "SELECT v, k FROM r", SqlDialect::DuckDb, true, catalog), c.exact ? joined : subquery)
        << c.key << " = " << c.value;
  }
  EXPECT_EQ(resolved(sql, "SELECT v, k FROM r", SqlDialect::DuckDb, true, TableCatalog{}), subquery);

  // Keys whose types the catalog cannot tell: a CTE of the table's name, an alias that renames the
  // columns, a derived table, an expression.
  const std::pair<std::string, std::string> unknown[] = {
      {"WITH t AS (SELECT 1 AS k, 2 AS x) SELECT t.x FROM t WHERE dim_read(t.k) = 2",
       "WITH t AS (SELECT 1 AS k, 2 AS x) SELECT t.x FROM t WHERE {read} = 2"},
      {"SELECT q.x FROM t AS q(x, k) WHERE dim_read(q.k) = 2", "SELECT q.x FROM t AS q(x, k) WHERE {read:q.k} = 2"},
      {"SELECT d.x FROM (SELECT t.x, t.k FROM t) AS d WHERE dim_read(d.k) = 2",
       "SELECT d.x FROM (SELECT t.x, t.k FROM t) AS d WHERE {read:d.k} = 2"},
      {"SELECT t.x FROM t WHERE dim_read(t.k + 1) = 2", "SELECT t.x FROM t WHERE {read:t.k + 1} = 2"},
  };
  for (const auto& [sql_of, expected] : unknown) EXPECT_EQ(resolved(sql_of), with_read(expected)) << sql_of;

  // A read keyed by another read's value compares that value's type: r.v (a double) against r.k stays a
  // subquery over the joined read.
  EXPECT_EQ(resolved("SELECT t.x FROM t WHERE dim_read(dim_read(t.k)) = 1", "SELECT v, k FROM r", SqlDialect::DuckDb,
                     true, catalog_of({{"r.v", "DOUBLE"}})),
            "SELECT t.x FROM t " + lookup_r("any_value(__lumaret_dimension.v) AS __lumaret_value") +
                " ON __lumaret_dim.__lumaret_key = t.k WHERE " +
                read_r("__lumaret_dim.__lumaret_value", "__lumaret_dim_2") + " = 1");
  // On PostgreSQL as on DuckDB.
  EXPECT_EQ(resolved(sql, "SELECT v, k FROM r", SqlDialect::Postgres, true,
                     catalog_of({{"r.k", "numeric"}, {"t.k", "double precision"}})),
            subquery);
}

}  // namespace
}  // namespace lumaret::rewriter
