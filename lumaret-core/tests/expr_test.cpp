/*
 * Tests parse_projection_expr and parse_policy_expr_duckdb, which read a SQL fragment as one
 * expression, and ExprKey, which identifies an expression by its printed text. On success both
 * parsers must return equal trees. On failure they differ: the policy parser prefixes "policy
 * expression" and reports unsupported_statement for every case shown, while the projection parser
 * keeps separate codes. ExprKey compares, hashes and matches strings through the rendered form, so
 * spacing vanishes but letter case stays.
 */
#include "sql/expr.hpp"

#include <gtest/gtest.h>
#include <sqlkit/parser.hpp>

#include "sql/render.hpp"

namespace lumaret::sql {
namespace {

// Only the first projection item survives; its alias, later items and any FROM or WHERE tail are
// dropped, and rendering normalises the spacing.
TEST(ParseProjectionExpr, FirstItemWithoutAlias) {
  struct Case {
    const char* text;
    const char* printed;
  };
  const Case cases[] = {
      {"a AS b", "a"},
      {"a, b", "a"},
      {"count(x) FROM t WHERE y", "count(x)"},
      {"  a   =  1 ", "a = 1"},
  };
  for (const auto& c : cases) {
    auto projection = parse_projection_expr(c.text);
    ASSERT_TRUE(projection.has_value()) << c.text;
    EXPECT_EQ(render_expr(*projection), c.printed);
    auto policy = parse_policy_expr_duckdb(c.text);
    ASSERT_TRUE(policy.has_value()) << c.text;
    // The two parsers must build equal trees for the same accepted text.
    EXPECT_EQ(*policy, *projection);
  }
}

TEST(ParseProjectionExpr, Errors) {
  struct Case {
    const char* text;
    std::string projection_error;
    std::string policy_error;
  };
  const Case cases[] = {
      {"*", "unsupported query form: constraint projection *", "unsupported query form: policy projection *"},
      {"a UNION SELECT b", "unsupported query form: constraint expression",
       "unsupported query form: policy expression"},
      // Several statements are refused by both entries, so that validation accepts what registration does.
      {"x; SELECT y", "expected exactly one SQL statement",
       "unsupported query form: policy expression: expected exactly one SQL statement"},
  };
  for (const auto& c : cases) {
    auto projection = parse_projection_expr(c.text);
    ASSERT_FALSE(projection.has_value()) << c.text;
    EXPECT_EQ(projection.error().to_string(), c.projection_error);
    auto policy = parse_policy_expr_duckdb(c.text);
    ASSERT_FALSE(policy.has_value()) << c.text;
    EXPECT_EQ(policy.error().to_string(), c.policy_error);
    EXPECT_EQ(policy.error().code(), "unsupported_statement");
  }
  // The projection parser gives a multi-statement text the code parse and a wildcard
  // unsupported_statement, where the policy parser gave both unsupported_statement.
  EXPECT_EQ(parse_projection_expr("x; SELECT y").error().code(), "parse");
  EXPECT_EQ(parse_projection_expr("*").error().code(), "unsupported_statement");
}

TEST(ParseProjectionExpr, ParserFailures) {
  auto projection = parse_projection_expr("a +");
  ASSERT_FALSE(projection.has_value());
  // Raw parser errors keep dialect_parse_failure here; column 4 is the end of "a +" itself, not of
  // any wrapping query.
  EXPECT_EQ(projection.error().code(), "dialect_parse_failure");
  // The position is the fragment's own.
  EXPECT_EQ(projection.error().to_string(),
            "SQL parse error: Expected: an expression, found: end of input at line 1, column 4");

  auto policy = parse_policy_expr_duckdb("a +");
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(policy.error().code(), "unsupported_statement");
  EXPECT_EQ(policy.error().to_string(),
            "unsupported query form: policy expression: Expected: an expression, found: end of input at line 1, "
            "column 4");
}

TEST(ExprKey, PrintedTextIdentity) {
  auto a = parse_projection_expr("a=1");
  auto b = parse_projection_expr("a   =   1");
  auto upper = parse_projection_expr("A = 1");
  EXPECT_TRUE(expr_keys_equal(*a, *b));
  EXPECT_FALSE(expr_keys_equal(*a, *upper));
  EXPECT_EQ(ExprKey(*a), ExprKey::from_expr(*b));
  EXPECT_EQ(ExprKey(*a).as_str(), "a = 1");
  EXPECT_TRUE(expr_key_matches_str(*a, "a = 1"));
  // Matching compares against the rendered text "a = 1" exactly, so the unspaced form fails even
  // though it parses to the same tree.
  EXPECT_FALSE(expr_key_matches_str(*a, "a=1"));
  // For these two keys the hashes differ, following the case difference that expr_keys_equal
  // already sees.
  EXPECT_NE(std::hash<ExprKey>{}(ExprKey(*a)), std::hash<ExprKey>{}(ExprKey(*upper)));
}

}  // namespace
}  // namespace lumaret::sql
