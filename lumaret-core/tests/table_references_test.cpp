/*
 * Checks resolve_table_references, which rewrites a parsed statement in place before policies
 * apply. CTEs named like policy tables get a reserved __lumaret_cte_ name, and policy tables under
 * alias column lists, PIVOT, UNPIVOT or SUMMARIZE are wrapped in a SELECT * derived table. Names
 * that could reach a policy table under another schema are matched through a catalog or refused.
 * Table functions that name tables or run SQL text are checked, and that text is reprinted.
 * settled parses, resolves against a shared store and prints the result, or returns the error
 * text, so each case is one string comparison.
 */
#include "rewriter/table_references.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlkit/printer.hpp>

#include "parser.hpp"
#include "policy_fixtures.hpp"
#include "statement_tables.hpp"

namespace lumaret {
namespace {

using testing::add;
using testing::policy;

// Policies on t, on main.s and with the sink audit.
PolicyStore policy_store() {
  // The sink policy has no sources, yet the refusals below show its sink name audit being matched
  // like a policy table (main.audit may be 'audit').
  PolicyStore store;
  add(store, policy({"t"}, "t.x > 5"));
  add(store, policy({"main.s"}, "main.s.y > 1"));
  PolicyIr sink = policy({}, "1 = 1");
  sink.sink = "audit";
  add(store, sink);
  return store;
}

const PolicyStore& shared_store() {
  // A function-local static is built once on first use and then only read by the tests.
  static const PolicyStore store = policy_store();
  return store;
}

TableCatalog catalog(std::string_view json) {
  // A snapshot that fails to parse is flagged and replaced by an empty one, so the test goes on
  // with an empty catalog.
  auto snapshot = read_catalog_snapshot(json);
  EXPECT_TRUE(snapshot.has_value()) << json;
  return TableCatalog::from_snapshot(snapshot.value_or(CatalogSnapshot{}));
}

// The statement with its table references settled, printed; or "refused: <message>".
std::string settled(std::string_view sql, SqlDialect dialect, const TableCatalog& names = {}) {
  // Parse errors carry their own prefix so they cannot be mistaken for a refusal.
  auto statement = parse_query_with_dialect(sql, dialect);
  if (!statement) return "parse error: " + statement.error().to_string();
  // The success value says only whether SQL text was reprinted; it is ignored here, and the
  // statement, changed in place, is printed either way.
  auto must_print = rewriter::resolve_table_references(*statement, shared_store(), names, dialect);
  if (!must_print) return "refused: " + must_print.error().to_string();
  return sqlkit::to_sql(*statement, dialect.sqlkit_dialect());
}

struct Case {
  SqlDialect dialect;
  const char* sql;
  const char* settled;
};

// A CTE named like policy table t takes the reserved name, and each reference that binds to it is
// aliased back to t so qualifiers like t.x still work. References that bind to the real table stay
// t: in its own body, in earlier CTEs, and outside a subquery's WITH. Under RECURSIVE only the
// last UNION operand binds to the CTE. Folding follows the dialect: PostgreSQL keeps quoted "T"
// apart from t, ClickHouse keeps T apart from t, and the case is kept by quoting the new name.
TEST(TableReferences, CtesNamedLikePolicyTablesAreRenamedWhereTheDatabaseBindsThem) {
  const Case cases[] = {
      {SqlDialect::DuckDb, "WITH t AS (SELECT 1 AS x) SELECT t.x FROM t, (SELECT * FROM t AS a) AS d",
       "WITH __lumaret_cte_t AS (SELECT 1 AS x) SELECT t.x FROM __lumaret_cte_t AS t, "
       "(SELECT * FROM __lumaret_cte_t AS a) AS d"},
      // Its own body reads the table; so does an earlier CTE, even under RECURSIVE.
      {SqlDialect::DuckDb, "WITH a AS (TABLE t), T AS (SELECT * FROM t) SELECT * FROM a, \"t\"",
       "WITH a AS (TABLE t), __lumaret_cte_t AS (SELECT * FROM t) SELECT * FROM a, __lumaret_cte_t AS \"t\""},
      {SqlDialect::DuckDb, "WITH RECURSIVE a AS (SELECT * FROM t), t AS (SELECT * FROM t) SELECT 1",
       "WITH RECURSIVE a AS (SELECT * FROM t), __lumaret_cte_t AS (SELECT * FROM t) SELECT 1"},
      // A recursive CTE reads itself in the last operand of its UNION only.
      {SqlDialect::DuckDb,
       "WITH RECURSIVE t AS (SELECT * FROM t UNION SELECT * FROM t UNION ALL SELECT * FROM (FROM t)) SELECT 1",
       "WITH RECURSIVE __lumaret_cte_t AS (SELECT * FROM t UNION SELECT * FROM t UNION ALL "
       "SELECT * FROM (SELECT * FROM __lumaret_cte_t AS t)) SELECT 1"},
      {SqlDialect::DuckDb, "WITH RECURSIVE t AS (SELECT * FROM t) SELECT 1",
       "WITH RECURSIVE __lumaret_cte_t AS (SELECT * FROM t) SELECT 1"},
      // A CTE of a subquery is seen only there.
      {SqlDialect::DuckDb, "SELECT * FROM (WITH t AS (SELECT 1) SELECT * FROM t) AS d, t",
       "SELECT * FROM (WITH __lumaret_cte_t AS (SELECT 1) SELECT * FROM __lumaret_cte_t AS t) AS d, t"},
      {SqlDialect::DuckDb, "WITH t AS (SELECT 1) SELECT * FROM main.t", "refused: unsupported query form: "
       "table 'main.t' may be the policy table 't': a synced catalog whose search path or default schema resolves "
       "both names tells them apart"},
      {SqlDialect::DuckDb, "WITH c AS (SELECT 1) SELECT * FROM c", "WITH c AS (SELECT 1) SELECT * FROM c"},
      {SqlDialect::DuckDb, "SELECT * FROM __lumaret_cte_t",
       "refused: unsupported query form: names beginning with __lumaret_cte_ are reserved"},
      // PostgreSQL folds only unquoted names; ClickHouse folds none.
      {SqlDialect::Postgres, "WITH \"T\" AS (SELECT 1) SELECT * FROM t, \"T\"",
       "WITH \"__lumaret_cte_T\" AS (SELECT 1) SELECT * FROM t, \"__lumaret_cte_T\" AS \"T\""},
      {SqlDialect::Postgres, "WITH T AS (SELECT 1) SELECT * FROM \"t\"",
       "WITH __lumaret_cte_t AS (SELECT 1) SELECT * FROM __lumaret_cte_t AS \"t\""},
      {SqlDialect::ClickHouse, "WITH T AS (SELECT 1) SELECT * FROM t",
       "WITH \"__lumaret_cte_T\" AS (SELECT 1) SELECT * FROM t"},
  };
  // These cases run with an empty catalog, so main.t next to a CTE t cannot be told apart from t
  // and is refused.
  for (const Case& c : cases) EXPECT_EQ(settled(c.sql, c.dialect), c.settled) << c.sql;
}

// The policy table is replaced by (SELECT * FROM t) under the same alias, giving its filter a
// place before the alias list or PIVOT sees the rows. PIVOT t gains the alias t. The non-policy u
// and DESCRIBE t are left unchanged.
TEST(TableReferences, PolicyTablesAreReadThroughDerivedTablesWhereTheirRowsMustBeFilteredFirst) {
  const Case cases[] = {
      {SqlDialect::DuckDb, "SELECT * FROM t AS o(a, b) JOIN u AS v(c) USING (a)",
       "SELECT * FROM (SELECT * FROM t) AS o(a, b) JOIN u AS v(c) USING (a)"},
      {SqlDialect::DuckDb, "PIVOT t ON k USING sum(x)", "PIVOT (SELECT * FROM t) AS t ON k USING sum(x)"},
      {SqlDialect::DuckDb, "SELECT * FROM (u JOIN t AS a USING (i)) UNPIVOT (v FOR n IN (x))",
       "SELECT * FROM (u JOIN (SELECT * FROM t) AS a USING (i)) UNPIVOT (v FOR n IN (x))"},
      {SqlDialect::DuckDb, "SELECT * FROM (SUMMARIZE t), (SUMMARIZE u), (DESCRIBE t)",
       "SELECT * FROM (SUMMARIZE SELECT * FROM t), (SUMMARIZE u), (DESCRIBE t)"},
  };
  for (const Case& c : cases) EXPECT_EQ(settled(c.sql, c.dialect), c.settled) << c.sql;
}

// With no catalog, any name that may reach a policy table under another schema is refused. With
// default schema main, s and MAIN.S are read as main.s, main.t as t and main.audit as audit, while
// the printed text stays as written. A three-part name such as memory.main.t is still refused.
TEST(TableReferences, SchemaQualifiedNamesAreResolvedThroughTheCatalogOrRefused) {
  const TableCatalog none;
  const TableCatalog main = catalog(R"({"default_schema": "main", "tables": {"t": {"columns": []},
                                        "main.s": {"columns": []}, "main.audit": {"columns": []}}})");
  // `reads`: the keys of the tables the settled statement names, as the rewrite reads them.
  struct NameCase {
    // A reference, so every case must bind to a catalog that outlives the array, here the locals
    // none and main.
    const TableCatalog& names;
    const char* sql;
    const char* settled;
    // Left empty for refused cases, whose keys are not checked.
    std::vector<std::string> reads = {};
  };
  const NameCase cases[] = {
      {none, "SELECT * FROM s", "refused: unsupported query form: table 's' may be the policy table 'main.s': a "
       "synced catalog whose search path or default schema resolves both names tells them apart"},
      {none, "INSERT INTO main.audit SELECT 1", "refused: unsupported query form: table 'main.audit' may be the "
       "policy table 'audit': a synced catalog whose search path or default schema resolves both names tells "
       "them apart"},
      {none, "SELECT * FROM other.s", "refused: unsupported query form: table 'other.s' may be the policy table "
       "'main.s': a synced catalog whose search path or default schema resolves both names tells them apart"},
      // Read under the policies' names, printed as written.
      {main, "SELECT * FROM s JOIN main.t USING (i) WHERE i IN (SELECT i FROM MAIN.S)",
       "SELECT * FROM s JOIN main.t USING (i) WHERE i IN (SELECT i FROM MAIN.S)", {"main.s", "t"}},
      {main, "INSERT INTO main.audit SELECT * FROM other.u", "INSERT INTO main.audit SELECT * FROM other.u",
       {"audit", "other.u"}},
      {main, "SELECT * FROM memory.main.t", "refused: unsupported query form: table 'memory.main.t' may be the "
       "policy table 't': a synced catalog whose search path or default schema resolves both names tells them "
       "apart"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(settled(c.sql, SqlDialect::DuckDb, c.names), c.settled) << c.sql;
    if (c.reads.empty()) continue;
    auto statement = parse_query_with_dialect(c.sql, SqlDialect::DuckDb);
    // The statement is parsed and resolved again because settled does not hand back its statement;
    // the keys must be read after resolution.
    ASSERT_TRUE(statement && rewriter::resolve_table_references(*statement, shared_store(), c.names, SqlDialect::DuckDb));
    std::vector<std::string> reads;
    // Keys are read from the resolved statement and sorted, so the check does not depend on the
    // order the statement lists them.
    for (const TableKey& key : statement_table_keys(*statement)) reads.emplace_back(key.as_str());
    std::ranges::sort(reads);
    EXPECT_EQ(reads, c.reads) << c.sql;
  }
}

// Literal table-name arguments are refused when they name a policy table, including names in a
// list and names in any letter case. A non-literal name argument is refused because the table
// cannot be known. query() text is parsed and reprinted in one canonical form: FROM shorthand
// expanded, comment dropped, E-string made plain, nested text reprinted. More than one statement,
// or a statement that is not a query or DML, is refused. query_to_xml passes under DuckDB but is
// checked under PostgreSQL. joinGet checks only its first argument.
TEST(TableReferences, FunctionsThatReadNamedTablesOrRunSqlText) {
  const Case cases[] = {
      {SqlDialect::DuckDb, "SELECT * FROM query_table(['u', 'main.s'])",
       "refused: unsupported query form: query_table() reads the policy table main.s"},
      {SqlDialect::DuckDb, "SELECT * FROM my_macro(1, 'T')", "refused: unsupported query form: my_macro() reads the "
       "policy table t"},
      {SqlDialect::DuckDb, "SELECT * FROM my_macro(1 + 1)", "refused: unsupported query form: my_macro() reads "
       "the table an argument names, and that argument is not a literal"},
      // SQL text that reads no policy table is given to the database as it was read here.
      {SqlDialect::DuckDb, "SELECT * FROM query('from u -- x\n where a = $$''$$'), read_csv('t')",
       "SELECT * FROM query('SELECT * FROM u WHERE a = $$''$$'), read_csv('t')"},
      {SqlDialect::DuckDb, "SELECT * FROM query(E'SELECT * FROM query(''select 1'')')",
       "SELECT * FROM query('SELECT * FROM query(''SELECT 1'')')"},
      {SqlDialect::DuckDb, "SELECT * FROM query('SELECT * FROM u; SELECT 2')",
       "refused: unsupported query form: query() runs SQL text that does not parse as one statement"},
      {SqlDialect::DuckDb, "SELECT * FROM query('PRAGMA version')", "refused: unsupported query form: query() "
       "runs SQL text that is not a query, INSERT, UPDATE, DELETE or MERGE"},
      {SqlDialect::DuckDb, "SELECT query_to_xml('SELECT * FROM t')", "SELECT query_to_xml('SELECT * FROM t')"},
      {SqlDialect::Postgres, "SELECT 1 WHERE query_to_xml('SELECT * FROM t', true, false, '') IS NULL",
       "refused: unsupported query form: query_to_xml() runs SQL text that reads the policy table t"},
      {SqlDialect::Postgres, "SELECT * FROM u, connectby(u.name, 'id')",
       "refused: unsupported query form: connectby() reads the table an argument names, and that argument is not "
       "a literal"},
      // joinGet names its table in the first argument only; the key is any expression.
      {SqlDialect::ClickHouse, "SELECT joinGet('t', 'x', u.id) FROM u",
       "refused: unsupported query form: joinGet() reads the policy table t"},
      {SqlDialect::ClickHouse, "SELECT joinGetOrNull(u.tab, 'x', 1) FROM u",
       "refused: unsupported query form: joinGetOrNull() reads the table an argument names, and that argument is "
       "not a literal"},
      {SqlDialect::ClickHouse, "SELECT joinGet('lookup', 'x', u.id) FROM u", "SELECT joinGet('lookup', 'x', u.id) FROM u"},
  };
  for (const Case& c : cases) EXPECT_EQ(settled(c.sql, c.dialect), c.settled) << c.sql;
}

// The flag is true only when SQL text inside a call was rewritten. query('from u') expands its
// shorthand and gives true, and text already in canonical form gives false. A CTE rename changes
// the statement but still gives false.
TEST(TableReferences, SaysWhenSqlTextWasReprinted) {
  // This test builds its own store and passes an empty catalog rather than using the shared one.
  const PolicyStore store = policy_store();
  for (auto [sql, reprinted] : {std::pair{"SELECT * FROM query('from u')", true},
                                {"SELECT * FROM query('SELECT * FROM u')", false},
                                {"WITH t AS (SELECT 1) SELECT * FROM t AS o(a)", false}}) {
    auto statement = parse_query_with_dialect(sql, SqlDialect::DuckDb);
    ASSERT_TRUE(statement.has_value());
    EXPECT_EQ(rewriter::resolve_table_references(*statement, store, {}, SqlDialect::DuckDb), reprinted) << sql;
  }
}

TEST(TableReferences, SqlTextNestedTooDeeplyIsRefused) {
  std::string sql = "SELECT 1";
  // Each level wraps the previous text in query() with its own dollar-quote tag, $q0$ to $q5$, so
  // inner text needs no escaping. Six levels are enough to be refused as too deep.
  for (int i = 0; i < 6; ++i) sql = "SELECT * FROM query($q" + std::to_string(i) + "$" + sql + "$q" + std::to_string(i) + "$)";
  EXPECT_EQ(settled(sql, SqlDialect::DuckDb), "refused: unsupported query form: query() runs SQL text nested too deeply");
}

}  // namespace
}  // namespace lumaret
