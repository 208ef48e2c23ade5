/*
 * Tests the SQL builders by rendering or printing each built expression or AST piece and comparing
 * it with fixed text. Several results are also parsed back, to check that the printed text reads
 * as the same tree. Further suites cover how names from policies, the catalog or a query are
 * quoted, how projection text becomes an alias, how duplicate aliases get numbers, the internal
 * name prefixes, and which identifier chains count as unreserved.
 */
#include "sql/builders.hpp"
#include "sql/name_text.hpp"
#include "sql/render.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include <limits>

#include "sql_fixtures.hpp"

namespace lumaret::sql {
namespace {

using sqlkit::BinaryOperator;
using sqlkit::Expr;

Expr id(const char* name) { return sqlkit::ident(name); }

Expr parsed(std::string_view text) { return testing::parse_expr_ok(text); }

// Parses each text in the given order through the shared fixture.
std::vector<Expr> exprs(std::initializer_list<const char*> texts) {
  std::vector<Expr> out;
  for (const char* t : texts) out.push_back(parsed(t));
  return out;
}

sqlkit::Query query(std::string_view text) { return testing::parse_query_ok(text); }

// Every case is built and printed while the table is initialised, so each builder runs before any
// comparison. The int64 minimum renders in full as negative text, and and_exprs puts parentheses
// round an OR operand on either side while leaving a lone operand unwrapped.
TEST(Builders, PrintedShapes) {
  struct Case {
    std::string printed;
    std::string expected;
  };
  const Case cases[] = {
      {render_expr(qualified_column("Orders", "Amount")), "Orders.Amount"},
      {render_expr(qualified_column("s.t", "c")), "s.t.c"},
      {render_expr(max_column("t", "c")), "max(t.c)"},
      {render_expr(min_column("t", "c")), "min(t.c)"},
      {render_expr(function_call("f", exprs({"a", "b + 1"}))), "f(a, b + 1)"},
      {render_expr(function_call("lumaret_kill", {})), "lumaret_kill()"},
      {render_expr(distinct_aggregate("count", id("x"))), "count(DISTINCT x)"},
      {render_expr(count_distinct_eq_one("t", "c")), "count(DISTINCT t.c) = 1"},
      {render_expr(int_literal(42)), "42"},
      {render_expr(int_literal(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808"},
      {render_expr(is_not_null(id("x"))), "x IS NOT NULL"},
      {render_expr(duckdb_array(id("x"))), "[x]"},
      {render_expr(binary_comparison(id("a"), BinaryOperator::GtEq, int_literal(3))), "a >= 3"},
      {render_expr(*column_comparison("c", "!=", int_literal(1))), "c <> 1"},
      {render_expr(*column_comparison("amount", ">=", int_literal(1))), "amount >= 1"},
      {render_expr(case_when(id("x"), id("r"), id("e"))), "CASE WHEN x THEN r ELSE e END"},
      {render_expr(*and_exprs(exprs({"x", "y", "z"}))), "x AND y AND z"},
      {render_expr(*and_exprs(exprs({"x OR y", "z"}))), "(x OR y) AND z"},
      {render_expr(*and_exprs(exprs({"a", "b OR c"}))), "a AND (b OR c)"},
      {render_expr(*and_exprs(exprs({"x OR y"}))), "x OR y"},
      {render_expr(*and_exprs(exprs({"(x OR y)", "z"}))), "(x OR y) AND z"},
      {render_expr(scalar_subquery(id("e"), "s.t")), "(SELECT e FROM s.t)"},
      {sqlkit::to_sql(alias_expr(id("e"), "a")), "e AS a"},
      {sqlkit::to_sql(alias_column("t", "c", "a")), "t.c AS a"},
      {sqlkit::to_sql(object_name("s.orders")), "s.orders"},
      {sqlkit::to_sql(table_factor("orders")), "orders"},
      {sqlkit::to_sql(wrap_table_with_filter(table_factor("t"), parsed("x > 1"),
                                             sqlkit::TableAlias{sqlkit::quoted_ident("My A"), {}})),
       "(SELECT * FROM t WHERE x > 1) AS \"My A\""},
      {sqlkit::to_sql(grouped_select({alias_expr(id("a"), "x")}, {sqlkit::TableWithJoins{table_factor("l"), {}}},
                                     parsed("a > 1"), exprs({"a", "b"}))),
       "SELECT a AS x FROM l WHERE a > 1 GROUP BY a, b"},
      {sqlkit::to_sql(grouped_select({alias_expr(id("a"), "x")}, {}, std::nullopt, {})), "SELECT a AS x"},
      {sqlkit::to_sql(statement_from_query(query_from_select(grouped_select({alias_expr(id("a"), "x")}, {},
                                                                             std::nullopt, {})))),
       "SELECT a AS x"},
      {sqlkit::to_sql(cte("n", query("SELECT 1"))), "n AS (SELECT 1)"},
      {sqlkit::to_sql(with_ctes({cte("x", query("SELECT 1")), cte("y", query("SELECT 2"))},
                                *query("SELECT * FROM x").body)),
       "WITH x AS (SELECT 1), y AS (SELECT 2) SELECT * FROM x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);
}

// column_comparison takes only the exact spellings listed and returns empty otherwise: <>, a
// padded = and == are refused, while != is accepted and printed as <>.
TEST(Builders, ColumnComparisonOperators) {
  EXPECT_FALSE(column_comparison("c", "<>", int_literal(1)));
  EXPECT_FALSE(column_comparison("c", " = ", int_literal(1)));
  EXPECT_FALSE(column_comparison("c", "==", int_literal(1)));
  for (const char* op : {"<", "=", ">", ">=", "<="})
    EXPECT_EQ(render_expr(*column_comparison("c", op, int_literal(1))), fmt::format("c {} 1", op));
}

// and_exprs of nothing is empty, and a chain is built left-deep: x, y, z gives (x AND y) AND z.
TEST(Builders, AndExprsGrouping) {
  EXPECT_FALSE(and_exprs({}));
  Expr single = parsed("x OR y");
  EXPECT_EQ(*and_exprs(exprs({"x OR y"})), single);  // unwrapped
  Expr chain = *and_exprs(exprs({"x", "y", "z"}));
  auto& top = std::get<sqlkit::BinaryOp>(chain);
  EXPECT_EQ(*top.left, parsed("x AND y"));
  EXPECT_EQ(*top.right, parsed("z"));
  // A built chain prints as text that reads back as the same tree.
  Expr grouped = *and_exprs(exprs({"a OR b", "c", "(d OR e)"}));
  EXPECT_EQ(parsed(render_expr(grouped)), grouped);
}

// A row whose condition is false or NULL must reach the kill function.
TEST(Builders, KillPassFilterCallsKillUnlessConditionIsTrue) {
  // The condition appears twice: first as the OR branch that passes a true row directly, then
  // inside the CASE, where a false or NULL value falls to ELSE and calls lumaret_kill().
  EXPECT_EQ(render_expr(lumaret_kill_pass_filter(parsed("t1.p"))),
            "t1.p OR CASE WHEN t1.p THEN true ELSE lumaret_kill() END");
  Expr compound = lumaret_kill_pass_filter(parsed("a AND b OR c"));
  EXPECT_EQ(render_expr(compound), "a AND b OR c OR CASE WHEN a AND b OR c THEN true ELSE lumaret_kill() END");
  // The round trip holds without added parentheses because AND binds tighter than OR, so a AND b
  // OR c keeps its grouping.
  EXPECT_EQ(parsed(render_expr(compound)), compound);
  Expr lowered_or = lumaret_kill_pass_filter(parsed("x = 1"));
  EXPECT_EQ(parsed(render_expr(lowered_or)), lowered_or);
}

// Names from policies, the catalog or a query are written so that they cannot change the statement.
TEST(Builders, UnsafeNamesAreQuoted) {
  // A name that is not a plain unreserved word gets double quotes, with each inner quote doubled.
  // Reserved words such as order and user are quoted as well. A dotted text already written with
  // quotes keeps its parts, while s.select becomes one quoted name.
  struct Case {
    std::string printed;
    std::string expected;
  };
  const Case cases[] = {
      {sqlkit::to_sql(table_factor("orders; DROP TABLE x")), "\"orders; DROP TABLE x\""},
      {sqlkit::to_sql(table_factor("\"My Schema\".t")), "\"My Schema\".t"},
      {sqlkit::to_sql(table_factor("order")), "\"order\""},
      {sqlkit::to_sql(table_factor("s.select")), "\"s.select\""},
      {render_expr(qualified_column("t", "a\"b")), "t.\"a\"\"b\""},
      {render_expr(qualified_column("x) OR (1=1", "c")), "\"x) OR (1=1\".c"},
      {sqlkit::to_sql(alias_expr(id("e"), "user")), "e AS \"user\""},
      {sqlkit::to_sql(alias_expr(id("e"), "Total Sales")), "e AS \"Total Sales\""},
      {render_expr(function_call("my_schema.f", {})), "my_schema.f()"},
      {render_expr(function_call("f(); --", {})), "\"f(); --\"()"},
      {sqlkit::to_sql(cte("a b", query("SELECT 1"))), "\"a b\" AS (SELECT 1)"},
      {render_expr(*column_comparison("from", "=", int_literal(1))), "\"from\" = 1"},
      // A name as SQL writes it: a quoted identifier stays that identifier; no text reads as more.
      {sqlkit::to_sql(written_ident("\"Id\"")), "\"Id\""},
      {sqlkit::to_sql(written_ident("\"a\"\"b\"")), "\"a\"\"b\""},
      {sqlkit::to_sql(written_ident("Id")), "Id"},
      {sqlkit::to_sql(written_ident("select")), "\"select\""},
      {sqlkit::to_sql(written_ident("a.b")), "\"a.b\""},
      {sqlkit::to_sql(written_ident("\"x\" OR 1")), "\"\"\"x\"\" OR 1\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);
  // written_ident drops the quotes of a quoted name and records the double-quote style, so the
  // value is Id with its case kept.
  EXPECT_EQ(written_ident("\"Id\""), (sqlkit::Ident{"Id", sqlkit::QuoteStyle::Double}));
}

// Text is lower-cased, each run of characters other than ASCII letters and digits becomes one
// underscore, and underscores at either end are trimmed. An empty result becomes expr, and a
// leading digit gets the expr_ prefix. The result is cut to 50 characters: 9 followed by 60 x
// gives expr_9 plus 44 x, which is 50.
TEST(SanitizeProjectionAlias, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"SUM(amount)", "sum_amount"},
      {"COUNT(DISTINCT t.x)", "count_distinct_t_x"},
      {"  'Total Sales'  ", "total_sales"},
      {"count(*)", "count"},
      {"a + b", "a_b"},
      {"a - b", "a_b"},
      {"1 + 2", "expr_1_2"},
      {"", "expr"},
      {"   ", "expr"},
      {"()", "expr"},
      {"''", "expr"},
      {"'", "expr"},
      {std::string(60, 'A'), std::string(50, 'a')},
      {"a\"b--c;d", "a_b_c_d"},
      {"x /* y */ \"z\"", "x_y_z"},
      {"größe", "gr_e"},
      {"__a__b__", "a_b"},
      {"9" + std::string(60, 'x'), "expr_9" + std::string(44, 'x')},
      {"ab" + std::string(47, '_') + "c", "ab_c"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_projection_alias(c.in), c.out) << c.in;
}

// Later duplicates are numbered from 2, skipping reserved names whatever their case, so once A_B_3
// is reserved the third a_b becomes a_b_4. A numbered name stays within 50 characters by cutting
// its base, giving 48 q then _2.
TEST(ProjectionAliases, LaterDuplicatesGetNumbers) {
  ProjectionAliases aliases;
  aliases.reserve("A_B_3");
  EXPECT_EQ(aliases.next("a + b"), "a_b");
  EXPECT_EQ(aliases.next("a - b"), "a_b_2");
  EXPECT_EQ(aliases.next("a * b"), "a_b_4");  // a_b_3 is an existing item's name
  EXPECT_EQ(aliases.next("sum(x)"), "sum_x");
  std::string long_text(60, 'q');
  EXPECT_EQ(aliases.next(long_text), std::string(50, 'q'));
  EXPECT_EQ(aliases.next(long_text), std::string(48, 'q') + "_2");
}

TEST(InternalNames, Joined) {
  // Prefix and name are joined by one underscore, so an empty column still leaves the trailing
  // underscore.
  EXPECT_EQ(lumaret_internal_name("__lumaret", "count_distinct_one"), "__lumaret_count_distinct_one");
  EXPECT_EQ(lumaret_filter_temp_column("x"), "__lumaret_filter_x");
  EXPECT_EQ(lumaret_filter_temp_column(""), "__lumaret_filter_");
}

// A bare reserved word in any case, such as Select, user or order, fails, as do a space,
// punctuation, a leading digit, an empty part, an unterminated quote and the empty quoted name.
// Quoted parts pass, including a quoted reserved word.
TEST(NameText, UnreservedIdentifierChain) {
  struct Case {
    const char* text;
    bool safe;
  };
  const Case cases[] = {
      {"orders", true},          {"s.orders", true},     {"\"My Table\"", true}, {"\"a\"\"b\".c", true},
      {"\"select\"", true},      {"Select", false},      {"s.user", false},      {"order", false},
      {"a b", false},            {"a;DROP TABLE t", false}, {"", false},         {"a.", false},
      {"\"unterminated", false}, {"1abc", false},        {"\"\"", false},        {"x--", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unreserved_identifier_chain(c.text), c.safe) << c.text;
}

}  // namespace
}  // namespace lumaret::sql
