/*
 * Tests for the rewriter's expression helpers. They cover splitting AND chains into conjuncts and
 * joining them back, attaching a predicate to WHERE or HAVING, and wrapping a named table in a
 * filtering subquery. They also cover reading a call's first argument, parsing with a fallback,
 * and splitting a FROM item into its base name and alias. Each test parses SQL through the
 * fixtures, runs one helper and compares the rendered SQL text.
 */
#include "rewriter/expr.hpp"
#include "rewriter/helpers.hpp"

#include <gtest/gtest.h>
#include <sqlkit/printer.hpp>

#include "sql/render.hpp"
#include "sql_fixtures.hpp"

namespace lumaret::rewriter {
namespace {

// Parses through the fixture, which is expected to fail the test on a parse error.
sqlkit::Expr parsed(std::string_view text) { return testing::parse_expr_ok(text); }

std::vector<std::string> printed(const std::vector<sqlkit::Expr>& exprs) {
  std::vector<std::string> out;
  for (const auto& e : exprs) out.push_back(sql::render_expr(e));
  return out;
}

sqlkit::Select select_of(std::string_view sql) { return testing::parse_select_ok(sql); }

TEST(FlattenAnd, Conjuncts) {
  struct Case {
    const char* text;
    std::vector<std::string> conjuncts;
  };
  const Case cases[] = {
      {"a AND b AND c", {"a", "b", "c"}},
      {"a AND (b AND c)", {"a", "(b AND c)"}},
      {"(a AND b)", {"(a AND b)"}},
      {"a OR b", {"a OR b"}},
      {"NOT (a AND b) AND c", {"NOT (a AND b)", "c"}},
  };
  // Splitting happens only at ungrouped ANDs: a parenthesized group, an OR or a NOT stays one
  // conjunct, so "a AND (b AND c)" yields two.
  for (const auto& c : cases) EXPECT_EQ(printed(flatten_and(parsed(c.text))), c.conjuncts) << c.text;

  // Grouping only in the tree: a AND (b AND c) built without parentheses.
  sqlkit::Expr right_deep = and_expr(parsed("a"), and_expr(parsed("b"), parsed("c")));
  // Unlike the parsed "a AND (b AND c)" above, which keeps "(b AND c)" whole, this tree flattens
  // to three.
  EXPECT_EQ(printed(flatten_and(right_deep)), (std::vector<std::string>{"a", "b", "c"}));
}

// A chain 100000 ANDs deep must come back whole and in order, ending with c99999.
TEST(FlattenAnd, LongChainsDoNotRecurse) {
  std::vector<sqlkit::Expr> many;
  for (int i = 0; i < 100000; ++i) many.push_back(sqlkit::ident("c" + std::to_string(i)));
  sqlkit::Expr chain = join_conjuncts(std::move(many));
  auto conjuncts = flatten_and(chain);
  ASSERT_EQ(conjuncts.size(), 100000u);
  EXPECT_EQ(sql::render_expr(conjuncts.back()), "c99999");
}

TEST(RebuildAnd, EmptyAndSingle) {
  // With nothing to join, rebuild_and yields an empty result, whereas join_conjuncts (last check)
  // yields the literal true.
  EXPECT_FALSE(rebuild_and({}));
  std::vector<sqlkit::Expr> one;
  one.push_back(parsed("x OR y"));
  EXPECT_EQ(sql::render_expr(*rebuild_and(std::move(one))), "x OR y");
  // Flattening then rebuilding keeps the parentheses an OR conjunct needs.
  EXPECT_EQ(sql::render_expr(*rebuild_and(flatten_and(parsed("a AND (b OR c) AND d")))), "a AND (b OR c) AND d");
  EXPECT_EQ(sql::render_expr(join_conjuncts({})), "true");
}

// The new predicate is ANDed after any existing condition, which is parenthesized when it is an
// OR; the bool picks HAVING over WHERE.
TEST(AddFilter, WhereAndHaving) {
  struct Case {
    const char* select;
    const char* predicate;
    bool having;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT * FROM t", "p OR q", false, "SELECT * FROM t WHERE p OR q"},
      {"SELECT * FROM t WHERE x", "p", false, "SELECT * FROM t WHERE x AND p"},
      {"SELECT * FROM t WHERE x OR y", "p", false, "SELECT * FROM t WHERE (x OR y) AND p"},
      {"SELECT a FROM t WHERE x GROUP BY a", "count(*) > 1", true,
       "SELECT a FROM t WHERE x GROUP BY a HAVING count(*) > 1"},
      {"SELECT a FROM t GROUP BY a HAVING h", "p", true, "SELECT a FROM t GROUP BY a HAVING h AND p"},
  };
  for (const auto& c : cases) {
    sqlkit::Select select = select_of(c.select);
    add_filter(select, parsed(c.predicate), c.having);
    EXPECT_EQ(sqlkit::to_sql(select), c.expected);
  }
}

TEST(FilterTableFactor, NamedTables) {
  struct Case {
    const char* from;
    const char* expected;
  };
  // The inner table carries no alias: the filter names the table by its own name.
  const Case cases[] = {
      {"orders AS o", "(SELECT * FROM orders WHERE f > 0) AS o"},
      {"s.orders", "(SELECT * FROM s.orders WHERE f > 0) AS orders"},
      {"s.\"My Orders\"", "(SELECT * FROM s.\"My Orders\" WHERE f > 0) AS \"My Orders\""},
      {"orders AS \"Big O\"", "(SELECT * FROM orders WHERE f > 0) AS \"Big O\""},
      {"orders AS o(a, b)", "(SELECT * FROM orders WHERE f > 0) AS o(a, b)"},
  };
  for (const auto& c : cases) {
    sqlkit::Select select = select_of(std::string("SELECT * FROM ") + c.from);
    sqlkit::TableFactor& factor = select.from.front().relation;
    // The outer optional reports success and the bool whether the factor was wrapped; the subquery
    // takes the given alias, otherwise the last name part with its quoting, plus any column alias
    // list.
    auto applied = filter_table_factor(factor, parsed("f > 0"));
    ASSERT_TRUE(applied.has_value());
    EXPECT_TRUE(*applied) << c.from;
    EXPECT_EQ(sqlkit::to_sql(factor), c.expected);
  }
}

TEST(FilterTableFactor, ReportsFactorsItCannotFilter) {
  sqlkit::Select select = select_of("SELECT * FROM (SELECT 1) AS d");
  sqlkit::TableFactor before = select.from.front().relation;
  // A derived table is not a named table: success, false, and the factor is left unchanged.
  auto applied = filter_table_factor(select.from.front().relation, parsed("f"));
  ASSERT_TRUE(applied.has_value());
  EXPECT_FALSE(*applied);
  EXPECT_EQ(select.from.front().relation, before);

  sqlkit::TableFactor nameless = sqlkit::Table{};
  // A Table with no name fails with code unsupported_statement and leaves the factor as it was.
  auto failed = filter_table_factor(nameless, parsed("f"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "unsupported query form: table without name");
  EXPECT_EQ(failed.error().code(), "unsupported_statement");
  EXPECT_EQ(nameless, sqlkit::TableFactor(sqlkit::Table{}));
}

TEST(FirstFunctionExpr, Cases) {
  struct Case {
    const char* call;
    std::optional<std::string> first;
  };
  const Case cases[] = {
      {"count(*)", std::nullopt}, {"f()", std::nullopt}, {"f(t.*)", std::nullopt},
      {"f(x => a + 1, b)", "a + 1"}, {"sum(DISTINCT x)", "x"}, {"current_date", std::nullopt},
  };
  for (const auto& c : cases) {
    sqlkit::Expr e = parsed(c.call);
    auto* call = e.get_if<sqlkit::Function>();
    // When the text parses to something other than a Function, the case must expect no first
    // argument.
    if (!call) {
      EXPECT_FALSE(c.first.has_value()) << c.call;
      continue;
    }
    // Wildcard or empty argument lists give nothing, a named argument gives its value, and
    // DISTINCT is not part of the result.
    auto first = first_function_expr(*call);
    EXPECT_EQ(first ? std::optional(sql::render_expr(*first)) : std::nullopt, c.first) << c.call;
  }
}

TEST(ParseExprOrIdentity, FallsBackToTrue) {
  EXPECT_EQ(sql::render_expr(parse_expr_or_identity("a > 1")), "a > 1");
  // Unparsable or empty text falls back to true, the identity of AND, so a filter built from it
  // keeps every row.
  EXPECT_EQ(sql::render_expr(parse_expr_or_identity("a >")), "true");
  EXPECT_EQ(sql::render_expr(parse_expr_or_identity("")), "true");
}

TEST(TableFactorBaseAndAlias, Cases) {
  auto base = [](const char* from) {
    // The base keeps schema and quoting as written, the alias comes back unquoted, and a derived
    // table gives no result.
    return table_factor_base_and_alias(select_of(std::string("SELECT * FROM ") + from).from.front().relation);
  };
  EXPECT_EQ(base("s.\"T\" AS \"X\""), (std::pair<std::string, std::optional<std::string>>{"s.\"T\"", "X"}));
  EXPECT_EQ(base("t"), (std::pair<std::string, std::optional<std::string>>{"t", std::nullopt}));
  EXPECT_EQ(base("(SELECT 1) AS d"), std::nullopt);
}

}  // namespace
}  // namespace lumaret::rewriter
