// Column references of constraints rewritten into a query's names, and the output columns of a SELECT.
#include <gtest/gtest.h>

#include "catalog.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/reference_scopes.hpp"
#include "rewriter/rewriter.hpp"
#include "sql/render.hpp"
#include "sql_fixtures.hpp"

namespace lumaret::rewriter {
namespace {

using testing::parse_expr_ok;
using testing::parse_select_ok;

std::string text(const sqlkit::Expr& e) { return sql::render_expr(e); }

OutputColumnMapping mapping_of(const char* sql, const TableCatalog& catalog = {}) {
  return select_output_column_mapping(parse_select_ok(sql), catalog);
}

TEST(OutputColumnMapping, NamesOfTheProjection) {
  OutputColumnMapping m = mapping_of("SELECT o.id, sum(o.amount) AS Total, sum(o.amount) FROM orders o GROUP BY o.id");
  EXPECT_EQ(m.columns.size(), 2u);
  EXPECT_EQ(text(m.columns.at("id")), "o.id");
  EXPECT_EQ(text(m.columns.at("total")), "sum(o.amount)");

  // Two expressions of different text claim a name: it stays ambiguous, whatever comes later.
  m = mapping_of("SELECT a.id, b.id, c.id AS id, a.x, a.x FROM a JOIN b ON a.k = b.k");
  EXPECT_TRUE(m.ambiguous.contains("id"));
  EXPECT_FALSE(m.columns.contains("id"));
  EXPECT_EQ(text(m.columns.at("x")), "a.x");
  EXPECT_TRUE(mapping_of("SELECT Total, total FROM t").ambiguous.contains("total"));
  EXPECT_TRUE(mapping_of("SELECT count(*), 1 + 2 FROM t").empty());
}

TEST(OutputColumnMapping, WildcardsThroughTheCatalog) {
  auto snapshot = read_catalog_snapshot(
      R"({"tables": {"orders": {"columns": ["id", "amount"]}, "b": {"columns": ["id"]}}})");
  ASSERT_TRUE(snapshot.has_value());
  TableCatalog catalog = TableCatalog::from_snapshot(*snapshot);
  EXPECT_EQ(text(mapping_of("SELECT * FROM orders o", catalog).columns.at("amount")), "o.amount");
  EXPECT_EQ(text(mapping_of("SELECT o.* FROM orders o", catalog).columns.at("id")), "o.id");
  EXPECT_EQ(text(mapping_of("SELECT * FROM orders", catalog).columns.at("id")), "orders.id");
  EXPECT_TRUE(mapping_of("SELECT x.* FROM orders o", catalog).empty());
  EXPECT_TRUE(mapping_of("SELECT * FROM orders JOIN b ON true", catalog).ambiguous.contains("id"));
  EXPECT_TRUE(mapping_of("SELECT * FROM (SELECT 1) AS d, unknown", catalog).empty());
  // An alias that is not a plain identifier stays one quoted name.
  EXPECT_EQ(text(mapping_of(R"(SELECT * FROM orders AS "o.x")", catalog).columns.at("id")), R"("o.x".id)");
}

TEST(SinkColumns, OutputReferencesBecomeTheProjectedExpressions) {
  OutputColumnMapping output = mapping_of("SELECT t.a, sum(t.b) AS total, t.c AS dup, t.d AS dup FROM t");
  auto replaced = replace_sink_columns_strict(
      parse_expr_ok("_output_.TOTAL > 10 AND CAST(_OUTPUT_.a AS INT) IS NOT NULL"), OUTPUT_MARKER, output);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(text(*replaced), "sum(t.b) > 10 AND CAST(t.a AS INT) IS NOT NULL");

  auto ambiguous = replace_sink_columns_strict(parse_expr_ok("_OUTPUT_.dup > 1"), OUTPUT_MARKER, output);
  ASSERT_FALSE(ambiguous.has_value());
  EXPECT_EQ(ambiguous.error().code(), "invalid_sink_column");
  EXPECT_EQ(ambiguous.error().to_string(),
            "unsupported query form: ambiguous _OUTPUT_ column 'dup': multiple projected expressions share this "
            "output name");
  auto missing = replace_sink_columns_strict(parse_expr_ok("_OUTPUT_.y > 1"), OUTPUT_MARKER, output);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), "invalid_sink_column");
  EXPECT_EQ(missing.error().to_string(), "_OUTPUT_.y is not a projected output column");
}

TEST(SinkColumns, NamesBoundAfterAWildcardAreNeverResolved) {
  OutputColumnMapping output;
  output.columns.emplace("x", parse_expr_ok("s.x"));
  output.after_wildcard.insert("b");
  const std::string message = " follows a wildcard in the projection, so its projected expression is unknown";
  auto strict = replace_sink_columns_strict(parse_expr_ok("_OUTPUT_.x + _OUTPUT_.B > 0"), OUTPUT_MARKER, output);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().code(), "invalid_sink_column");
  EXPECT_EQ(strict.error().to_string(), "unsupported query form: _OUTPUT_.B" + message);
  auto by_table = replace_sink_columns(parse_expr_ok("t.x + t.b > 0"), "t", output);
  ASSERT_FALSE(by_table.has_value());
  EXPECT_EQ(by_table.error().to_string(), "unsupported query form: t.b" + message);
  // Through the sink alias, even when the sink table is also a source.
  auto by_alias = apply_policy_sink_column_replacements(parse_expr_ok("k.b > 0"), "t", "k", {"t"}, output);
  ASSERT_FALSE(by_alias.has_value());
  EXPECT_EQ(by_alias.error().code(), "invalid_sink_column");
  EXPECT_EQ(text(*replace_sink_columns(parse_expr_ok("t.x + u.b > 0"), "t", output)), "s.x + u.b > 0");
}

TEST(SinkColumns, SinkAliasAndSinkTable) {
  OutputColumnMapping output = mapping_of("SELECT x AS c FROM src");
  std::vector<std::string> sources = {"z"};
  // The sink table is also a source and the policy has a sink alias: only the alias names the output.
  auto only_alias = apply_policy_sink_column_replacements(parse_expr_ok("s.c > z.c"), "z", "s", sources, output);
  ASSERT_TRUE(only_alias.has_value());
  EXPECT_EQ(text(*only_alias), "x > z.c");
  auto both = apply_policy_sink_column_replacements(parse_expr_ok("s.c > z.c"), "z", "s", {"other"}, output);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(text(*both), "x > x");
}

TEST(ColumnQualifiers, PolicyAliasesThenScopeAliases) {
  auto named = replace_source_alias_qualifiers(parse_expr_ok("O.amount + p.x > sum(o.y) FILTER (WHERE o.z > 0)"),
                                               {{"o", "orders"}});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(text(*named), "orders.amount + p.x > sum(orders.y) FILTER (WHERE orders.z > 0)");
  sqlkit::Expr e = parse_expr_ok("orders.amount + ORDERS.fee + f(orders.x) > 0");
  AliasByBase aliases = AliasByBase::single("orders", "o");
  EXPECT_FALSE(rewrite_column_qualifiers(e, aliases).has_value());
  EXPECT_EQ(text(e), "o.amount + o.fee + f(o.x) > 0");
  // An alias text that would read as several names is quoted.
  sqlkit::Expr dotted = parse_expr_ok("orders.amount > 0");
  EXPECT_FALSE(rewrite_column_qualifiers(dotted, AliasByBase::single("orders", "public.t")).has_value());
  EXPECT_EQ(text(dotted), R"("public.t".amount > 0)");
}

// A reference inside a subquery reads the relation where the constraint lands unless a FROM clause between
// the two binds its qualifier; a new name such a FROM clause binds would be read as its relation.
TEST(ColumnQualifiers, SubqueriesReadingOut) {
  struct Case {
    const char* constraint;
    const char* expected;  // empty: refused
  };
  const Case cases[] = {
      {"orders.x = (SELECT acl.a FROM acl WHERE acl.b = orders.y)", "o.x = (SELECT acl.a FROM acl WHERE acl.b = o.y)"},
      {"EXISTS (SELECT 1 FROM acl WHERE acl.doc = orders.id AND EXISTS (SELECT 1 FROM g WHERE g.u = Orders.uid))",
       "EXISTS (SELECT 1 FROM acl WHERE acl.doc = o.id AND EXISTS (SELECT 1 FROM g WHERE g.u = o.uid))"},
      {"orders.id IN (SELECT acl.doc FROM acl WHERE acl.owner = orders.owner)",
       "o.id IN (SELECT acl.doc FROM acl WHERE acl.owner = o.owner)"},
      {"(SELECT orders.y) > 0", "(SELECT o.y) > 0"},
      // The subquery's own relation named like the policy's table, with or without an alias of that name.
      {"orders.x < (SELECT max(orders.x) FROM orders)", "o.x < (SELECT max(orders.x) FROM orders)"},
      {"orders.x < (SELECT max(orders.x) FROM main.orders WHERE orders.y = 1)",
       "o.x < (SELECT max(orders.x) FROM main.orders WHERE orders.y = 1)"},
      {"orders.x < (SELECT max(orders.x) FROM other AS orders)", "o.x < (SELECT max(orders.x) FROM other AS orders)"},
      // Derived tables, CTE bodies, set operations and ORDER BY of the subquery reach out too.
      {"EXISTS (SELECT 1 FROM (SELECT acl.doc FROM acl WHERE acl.doc = orders.id) AS d)",
       "EXISTS (SELECT 1 FROM (SELECT acl.doc FROM acl WHERE acl.doc = o.id) AS d)"},
      {"EXISTS (WITH c AS (SELECT acl.doc FROM acl WHERE acl.doc = orders.id) SELECT 1 FROM c)",
       "EXISTS (WITH c AS (SELECT acl.doc FROM acl WHERE acl.doc = o.id) SELECT 1 FROM c)"},
      {"orders.x IN (SELECT a.v FROM a WHERE a.k = orders.k UNION SELECT b.v FROM b WHERE b.k = orders.k)",
       "o.x IN (SELECT a.v FROM a WHERE a.k = o.k UNION SELECT b.v FROM b WHERE b.k = o.k)"},
      {"orders.x = (SELECT a.v FROM a ORDER BY a.w - orders.y LIMIT 1)",
       "o.x = (SELECT a.v FROM a ORDER BY a.w - o.y LIMIT 1)"},
      // A subquery that binds the alias itself would read its own relation: refused.
      {"EXISTS (SELECT 1 FROM acl AS o WHERE o.doc = orders.id)", ""},
      {"EXISTS (SELECT 1 FROM acl WHERE acl.doc = orders.id AND EXISTS (SELECT 1 FROM o WHERE o.k = orders.k))", ""},
      // ... unless nothing in it is renamed.
      {"orders.x > 0 AND EXISTS (SELECT 1 FROM acl AS o WHERE o.doc = 1)",
       "o.x > 0 AND EXISTS (SELECT 1 FROM acl AS o WHERE o.doc = 1)"},
  };
  for (const Case& c : cases) {
    sqlkit::Expr e = parse_expr_ok(c.constraint);
    auto error = rewrite_column_qualifiers(e, AliasByBase::single("orders", "o"));
    if (*c.expected == '\0') {
      EXPECT_TRUE(error.has_value()) << c.constraint;
      continue;
    }
    EXPECT_FALSE(error.has_value()) << c.constraint;
    EXPECT_EQ(text(e), c.expected) << c.constraint;
  }
  // The policy's own aliases are read the same way.
  auto named = replace_source_alias_qualifiers(
      parse_expr_ok("EXISTS (SELECT 1 FROM acl WHERE acl.doc = t.id) AND t.x < (SELECT max(t.x) FROM acl AS t)"),
      {{"t", "orders"}});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(text(*named),
            "EXISTS (SELECT 1 FROM acl WHERE acl.doc = orders.id) AND orders.x < (SELECT max(t.x) FROM acl AS t)");
  EXPECT_FALSE(replace_source_alias_qualifiers(
                   parse_expr_ok("EXISTS (SELECT 1 FROM orders WHERE orders.id <> t.id)"), {{"t", "orders"}})
                   .has_value());
}

// Which references of an expression read a relation outside it, and which of those stand in its subqueries.
TEST(ColumnQualifiers, OuterReferences) {
  struct Case {
    const char* expr;
    bool reads_outside;
    const char* in_subquery;  // the first reference of a subquery that reads outside, or empty
  };
  const Case cases[] = {
      {"(SELECT max(a.x) FROM a)", false, ""},
      {"(SELECT max(a.x) FROM a WHERE a.k = t.k)", true, "t.k"},
      {"t.x > 0", true, ""},
      {"t.x IN (SELECT a.x FROM a)", true, ""},
      {"EXISTS (VALUES (t.k))", true, "t.k"},
      {"EXISTS (SELECT 1 FROM a WHERE EXISTS (SELECT 1 FROM b AS t WHERE t.k = a.k))", false, ""},
      {"EXISTS (SELECT 1 FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = t.k))", true, "t.k"},
  };
  for (const Case& c : cases) {
    const sqlkit::Expr e = parse_expr_ok(c.expr);
    EXPECT_EQ(reads_outer_relation(e), c.reads_outside) << c.expr;
    auto found = find_outer_reference_in_subqueries(e, [](const std::vector<sqlkit::Ident>&) { return true; });
    EXPECT_EQ(found ? text(sqlkit::CompoundIdentifier{*found}) : "", c.in_subquery) << c.expr;
  }
}

TEST(ColumnNames, UnqualifyAndReplaceIdentifiers) {
  // Replacement texts that are not plain identifiers are quoted, so that none can read as more than a name.
  const absl::flat_hash_map<std::string, std::string> replacements = {
      {"total", "__lumaret_filter_0"}, {"x", "a b"}, {"y", "1); DROP TABLE t; --"}, {"z", "select"}, {"w", "q\"r"}};
  struct Case {
    const char* input;
    const char* unqualified;  // after unqualify_columns
    const char* replaced;     // after replace_identifiers
  };
  const Case cases[] = {
      {"Total > 1 AND t.total > 2", "Total > 1 AND total > 2", "__lumaret_filter_0 > 1 AND t.total > 2"},
      {R"("TOTAL" + s.t."Y" > 0)", R"("TOTAL" + "Y" > 0)", R"(__lumaret_filter_0 + s.t."Y" > 0)"},
      {"x = 1 OR y = 2 OR z = 3 OR w = 4", "x = 1 OR y = 2 OR z = 3 OR w = 4",
       R"("a b" = 1 OR "1); DROP TABLE t; --" = 2 OR "select" = 3 OR "q""r" = 4)"},
      {"CASE WHEN a.x IS NULL THEN CAST(x AS INT) END", "CASE WHEN x IS NULL THEN CAST(x AS INT) END",
       R"(CASE WHEN a.x IS NULL THEN CAST("a b" AS INT) END)"},
      // Subqueries are not entered.
      {"a.v IN (SELECT b.v, x FROM b)", "v IN (SELECT b.v, x FROM b)", "a.v IN (SELECT b.v, x FROM b)"},
  };
  for (const Case& c : cases) {
    sqlkit::Expr unqualified = parse_expr_ok(c.input);
    unqualify_columns(unqualified);
    EXPECT_EQ(text(unqualified), c.unqualified) << c.input;
    sqlkit::Expr replaced = parse_expr_ok(c.input);
    replace_identifiers(replaced, replacements);
    EXPECT_EQ(text(replaced), c.replaced) << c.input;
  }
}

TEST(ColumnNames, CompoundColumnsByLastPart) {
  absl::flat_hash_map<std::string, sqlkit::Expr> columns;
  collect_compound_columns_by_name(parse_expr_ok("b.W > 0"), columns);
  collect_compound_columns_by_name(parse_expr_ok(R"(a.x + b.X + a.w > s.t."Y" + z + (SELECT c.v))"), columns);
  EXPECT_EQ(columns.size(), 3u);
  EXPECT_EQ(text(columns.at("x")), "a.x");
  EXPECT_EQ(text(columns.at("w")), "b.W");
  EXPECT_EQ(text(columns.at("y")), R"(s.t."Y")");
}

// INSERT ... SELECT through the engine: target columns bound by position (the items' own names are not
// what the INSERT writes), never past a wildcard, whose width is not known, and never to a column the
// INSERT does not write.
TEST(InsertOutputColumns, SinkColumnsOfInsertSelect) {
  auto snapshot = read_catalog_snapshot(R"({"tables": {"s": {"columns": ["x", "y"]}, "t": {"columns": ["a", "b"]}}})");
  ASSERT_TRUE(snapshot.has_value());
  auto rewrite = [&](const char* constraint, const char* sql) {
    LumaretRewriter engine;
    EXPECT_TRUE(engine.apply_catalog_snapshot(*snapshot).has_value());
    PolicyIr policy;
    policy.sources = {"s"};
    policy.sink = "t";
    policy.constraint = constraint;
    EXPECT_TRUE(engine.register_policy(policy).has_value());
    auto out = engine.rewrite(sql);
    return out ? *out : "error " + std::string(out.error().code()) + ": " + out.error().to_string();
  };
  struct Case {
    const char* constraint;
    const char* sql;
    const char* expected;
  };
  const char* unknown = "follows a wildcard in the projection, so its projected expression is unknown";
  const Case cases[] = {
      {"t.a + _OUTPUT_.b > 0", "INSERT INTO t (a, b) SELECT x AS total, y FROM s",
       "INSERT INTO t (a, b) SELECT x AS total, y FROM s WHERE x + y > 0"},
      {"t.a + _OUTPUT_.total > 0", "INSERT INTO t (a, b) SELECT x AS total, y FROM s",
       "error invalid_sink_column: _OUTPUT_.total is not a projected output column"},
      {"t.b > 0", "INSERT INTO t (a) SELECT x FROM s", "error invalid_sink_column: t.b is not a projected output column"},
      // Without a column list the catalog's columns of the target are used and written out.
      {"t.a + t.b > 0", "INSERT INTO t SELECT x AS total, y FROM s",
       "INSERT INTO t (a, b) SELECT x AS total, y FROM s WHERE x + y > 0"},
      {"t.b > 0", "INSERT INTO t SELECT y AS a, x AS b FROM s", "INSERT INTO t (a, b) SELECT y AS a, x AS b FROM s WHERE x > 0"},
      // Items before a wildcard keep their positions.
      {"t.a > 0", "INSERT INTO t (a, b) SELECT x, * FROM s", "INSERT INTO t (a, b) SELECT x, * FROM s WHERE x > 0"},
      {"t.b > 0", "INSERT INTO t (a, b) SELECT x, * FROM s", "error invalid_sink_column: unsupported query form: t.b "},
      // b would be bound to x by position, but the wildcard holds an unknown number of columns.
      {"t.b > 0", "INSERT INTO t (a, b) SELECT *, x FROM s", "error invalid_sink_column: unsupported query form: t.b "},
      {"_OUTPUT_.b > 0", "INSERT INTO t (a, b) SELECT *, y AS b FROM s",
       "error invalid_sink_column: unsupported query form: _OUTPUT_.b "},
      {"t.a > 0", "INSERT INTO t SELECT * FROM s", "error invalid_sink_column: unsupported query form: t.a "},
  };
  for (const Case& c : cases) {
    std::string expected = c.expected;
    if (expected.starts_with("error") && expected.ends_with(" ")) expected += unknown;
    EXPECT_EQ(rewrite(c.constraint, c.sql), expected) << c.constraint << " / " << c.sql;
  }
}

}  // namespace
}  // namespace lumaret::rewriter
