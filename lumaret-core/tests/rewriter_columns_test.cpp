// Column references of constraints rewritten into a query's names, and the output columns of a SELECT.
#include <gtest/gtest.h>

#include "catalog.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/projection.hpp"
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
  EXPECT_EQ(text(replace_source_alias_qualifiers(parse_expr_ok("O.amount + p.x > 1"), {{"o", "orders"}})),
            "orders.amount + p.x > 1");
  sqlkit::Expr e = parse_expr_ok("orders.amount + ORDERS.fee + f(orders.x) + (SELECT orders.y) > 0");
  AliasByBase aliases = AliasByBase::single("orders", "o");
  rewrite_column_qualifiers(e, aliases);
  EXPECT_EQ(text(e), "o.amount + o.fee + f(o.x) + (SELECT orders.y) > 0");
  // An alias text that would read as several names is quoted.
  sqlkit::Expr dotted = parse_expr_ok("orders.amount > 0");
  rewrite_column_qualifiers(dotted, AliasByBase::single("orders", "public.t"));
  EXPECT_EQ(text(dotted), R"("public.t".amount > 0)");
}

}  // namespace
}  // namespace lumaret::rewriter
