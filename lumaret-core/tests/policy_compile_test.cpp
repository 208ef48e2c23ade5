/*
 * Checks how a policy constraint text is compiled against the DuckDb aggregate registry: which
 * texts are refused with an unsupported_statement error and exactly what message, and which are
 * kept. A kept constraint carries its preprocessed SQL (UNIQUE expanded to a COUNT DISTINCT
 * check), a parsed expression whose rendering shows rewrites such as avg into sum over count, its
 * qualified and bare column references, a semiring analysis of its aggregates and, for a single
 * comparison, a threshold. Further tests cover very long operator chains, recognition of the
 * cardinality-one check on its own, and the single spelling the compiled expression gives every
 * aggregate comparison.
 */
#include "policy_compile.hpp"

#include <gtest/gtest.h>

#include "rewriter/scan_aggregates.hpp"
#include "sql/render.hpp"

namespace lumaret {
namespace {

// A function-local static, so the registry is built once on first use and every test shares it.
const AggregateRegistry& duckdb() {
  static const AggregateRegistry registry = AggregateRegistry::for_dialect(SqlDialect::DuckDb);
  return registry;
}

// The message is assembled as "Invalid constraint SQL expression '" plus shown plus "'" plus
// reason, so an empty reason means the message ends at the closing quote. Positions refer to the
// expanded text: the UNIQUE case reports column 30, one past the 29 characters of "(COUNT(DISTINCT
// t.c) = 1) AND", just as "sum(t.a) >" (10 characters) reports column 11.
TEST(ParsePolicyConstraint, RefusesAnythingButOneExpression) {
  struct Case {
    const char* constraint;
    const char* shown;   // the preprocessed text the message holds
    const char* reason;  // what follows it: the parser's reason and position in that text, or why it is refused
  } cases[] = {
      {"sum(t.a) >", "sum(t.a) >", ": Expected: an expression, found: end of input at line 1, column 11"},
      {"UNIQUE t.c AND", "(COUNT(DISTINCT t.c) = 1) AND",
       ": Expected: an expression, found: end of input at line 1, column 30"},
      {"t.a > 0\n  AND t.b >", "t.a > 0\n  AND t.b >",
       ": Expected: an expression, found: end of input at line 2, column 12"},
      {"t.a > 0, t.b > 0", "t.a > 0, t.b > 0", ""},
      {"count(x) FROM t WHERE y", "count(x) FROM t WHERE y", ""},
      {"t.a > 0 AS ok", "t.a > 0 AS ok", ""},
      {"DISTINCT t.a > 0", "DISTINCT t.a > 0", ""},
      {"t.a > 0 ORDER BY 1", "t.a > 0 ORDER BY 1", ""},
      {"t.a > 0 LIMIT 1", "t.a > 0 LIMIT 1", ""},
      {"1 UNION SELECT 2", "1 UNION SELECT 2", ""},
      {"x; SELECT y", "x; SELECT y", ": expected exactly one SQL statement"},
      {"*", "*", ""},
      {"", "", ": Expected: an expression, found: end of input at line 1, column 1"},
      // A value that is certainly no truth value.
      {"t.a + 1", "t.a + 1", ": a constraint must be a boolean condition, and this one computes a number"},
      {"(sum(t.a))", "(sum(t.a))", ": a constraint must be a boolean condition, and this one computes a number"},
      {"COUNT(*)", "COUNT(*)", ": a constraint must be a boolean condition, and this one computes a number"},
      {"-t.a", "-t.a", ": a constraint must be a boolean condition, and this one computes a number"},
      {"t.a || 'x'", "t.a || 'x'", ": a constraint must be a boolean condition, and this one computes a text"},
      {"'yes'", "'yes'", ": a constraint must be a boolean condition, and this one computes a text"},
  };
  // An ASSERT failure inside this loop ends the whole test, not only the current case, so later
  // cases go unchecked once one fails.
  for (const auto& c : cases) {
    auto compiled = parse_policy_constraint_with_registry(c.constraint, duckdb());
    ASSERT_FALSE(compiled.has_value()) << c.constraint;
    EXPECT_EQ(compiled.error().code(), "unsupported_statement");
    ASSERT_NE(compiled.error().as_unsupported(), nullptr);
    EXPECT_EQ(compiled.error().as_unsupported()->message,
              std::string("Invalid constraint SQL expression '") + c.shown + "'" + c.reason);
  }
}

// What may be a truth value is left to the database: a column, a call, a cast, a CASE.
TEST(ParsePolicyConstraint, KeepsWhatMayBeBoolean) {
  // None of these is certainly numeric or text, so each must compile; only an expression whose
  // type is plainly not boolean is refused.
  for (const char* constraint : {"t.flag", "NOT t.flag", "bool_and(t.flag)", "max(t.flag)", "t.a::BOOLEAN",
                                 "CASE WHEN t.a > 1 THEN true ELSE false END", "(t.a > 1) OR t.flag", "TRUE"})
    EXPECT_TRUE(parse_policy_constraint_with_registry(constraint, duckdb()).has_value()) << constraint;
}

TEST(ParsePolicyConstraint, CompilesAndAnalyses) {
  // Column references are counted after the avg rewrite: the rendered expression holds t.a twice
  // (in sum and count) and t.c once, giving 3. The three aggregates are likewise sum, count and
  // COUNT(DISTINCT).
  auto compiled = parse_policy_constraint_with_registry("avg(t.a) > 10 AND UNIQUE t.c", duckdb());
  ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
  EXPECT_EQ(compiled->sql, "avg(t.a) > 10 AND (COUNT(DISTINCT t.c) = 1)");
  EXPECT_EQ(sql::render_expr(compiled->expr), "sum(t.a) / count(t.a) > 10 AND COUNT(DISTINCT t.c) = 1");
  EXPECT_EQ(compiled->qualified_columns.size(), 3u);
  EXPECT_TRUE(compiled->unqualified_columns.empty());
  EXPECT_EQ(compiled->semiring.aggregate_count, 3u);
  EXPECT_TRUE(compiled->semiring.is_semiring);
  EXPECT_FALSE(compiled->threshold.has_value());  // an AND is no threshold

  // A lone comparison of one aggregate against a number yields a threshold, here median(t.a) with
  // value 10. Median is also listed as non-distributive.
  compiled = parse_policy_constraint_with_registry("median(t.a) > 10", duckdb());
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(compiled->semiring.non_distributive, std::vector<std::string>{"median(t.a)"});
  ASSERT_TRUE(compiled->threshold.has_value());
  EXPECT_EQ(compiled->threshold->expression, "median(t.a)");
  EXPECT_EQ(compiled->threshold->value, 10.0);
}

// The expected lists keep repeats in order, as in x twice. Names inside a CASE condition, a FILTER
// clause or an IN list are not reported. A quoted name comes back without its quotes and with its
// case kept.
TEST(ParsePolicyConstraint, BareColumnNames) {
  struct Case {
    const char* constraint;
    std::vector<std::string> bare;
    std::size_t qualified;
  } cases[] = {
      {"x > 1 AND t.y < 2", {"x"}, 1},
      {"lower(x) = 'a' AND x IS NULL", {"x", "x"}, 0},
      {"CASE WHEN x THEN 1 END = 1", {}, 0},
      {"\"Mixed Case\" > 1 AND count(*) FILTER (WHERE z) > 0", {"Mixed Case"}, 0},
      {"t.a + t.a > 0 AND x IN (y)", {}, 2},
  };
  for (const auto& c : cases) {
    auto compiled = parse_policy_constraint_with_registry(c.constraint, duckdb());
    ASSERT_TRUE(compiled.has_value()) << c.constraint;
    EXPECT_EQ(compiled->unqualified_columns, c.bare) << c.constraint;
    EXPECT_EQ(compiled->qualified_columns.size(), c.qualified) << c.constraint;
  }
}

// Operator chains are as long as the text makes them; walking them must not exhaust the stack.
TEST(ParsePolicyConstraint, LongOperatorChains) {
  // Each appended clause adds one bare x and one avg, which becomes sum plus count. That gives
  // 50000 bare names and 2 × (1 + 50000) = 100002 aggregates. The scan-aggregate rewrite and the
  // threshold extraction over a 50000-term sum must also finish.
  std::string text = "avg(t.a) > 0";
  for (int i = 0; i < 50000; ++i) text += " AND x + avg(t.a) > 0";
  auto compiled = parse_policy_constraint_with_registry(text, duckdb());
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(compiled->unqualified_columns.size(), 50000u);
  EXPECT_EQ(compiled->semiring.aggregate_count, 100002u);
  EXPECT_TRUE(rewriter::transform_scan_aggregates(compiled->expr, duckdb()).has_value());
  std::string sum = "x";
  for (int i = 0; i < 50000; ++i) sum += " + sum(t.a)";
  EXPECT_TRUE(threshold_predicate_from_policy_constraint(sum + " > 1").has_value());
}

// Accepted forms put COUNT(DISTINCT col) on the left, spelled in any case and inside any number of
// parentheses, compared with the integer 1 by =, != or >. A non-distinct count, the literal on the
// left, 1.0, <=>, a schema-qualified function or a quoted function name are all rejected.
TEST(CountDistinctCardinalityOneCheck, RecognisesTheCompiledUniqueForms) {
  struct Case {
    const char* constraint;
    bool expected;
  } cases[] = {
      {"(COUNT(DISTINCT t.c) = 1)", true},
      {"((count(DISTINCT t.c) != 1))", true},
      {"count(DISTINCT t.c) > 1", true},
      {"count(t.c) = 1", false},
      {"1 = count(DISTINCT t.c)", false},
      {"count(DISTINCT t.c) = 1.0", false},
      {"count(DISTINCT t.c) <=> 1", false},
      {"analytics.count(DISTINCT t.c) = 1", false},
      {"\"count\"(DISTINCT t.c) = 1", false},
  };
  for (const auto& c : cases) {
    auto expr = parse_constraint_expr(c.constraint);
    ASSERT_TRUE(expr.has_value()) << c.constraint;
    EXPECT_EQ(is_count_distinct_cardinality_one_check(*expr), c.expected) << c.constraint;
  }
}

// The compiled constraint spells every aggregate comparison one way; what does not aggregate stays.
TEST(ParsePolicyConstraint, OneSpellingOfAggregateComparisons) {
  // The spelling puts the aggregate on the left, flipping the operator (1000 > x becomes x <
  // 1000). It folds a NOT into the comparison it wraps and drops redundant parentheses. BETWEEN
  // over an aggregate becomes two comparisons, and a negated one becomes an OR that is
  // parenthesised when it sits inside an AND.
  const std::pair<const char*, const char*> cases[] = {
      {"1000 > sum(t.x)", "sum(t.x) < 1000"},
      {"NOT (sum(t.x) >= 1000)", "sum(t.x) < 1000"},
      {"NOT (1000 <= sum(t.x))", "sum(t.x) < 1000"},
      {"NOT NOT (sum(t.x) < 1000)", "sum(t.x) < 1000"},
      {"(sum(t.x) < 1000)", "sum(t.x) < 1000"},
      {"((sum(t.x) < 1000))", "sum(t.x) < 1000"},
      {"sum(t.x) BETWEEN 0 AND 999", "sum(t.x) >= 0 AND sum(t.x) <= 999"},
      {"NOT (sum(t.x) BETWEEN 0 AND 999)", "sum(t.x) < 0 OR sum(t.x) > 999"},
      {"sum(t.x) NOT BETWEEN 0 AND 999 AND count(*) > 1", "(sum(t.x) < 0 OR sum(t.x) > 999) AND count(*) > 1"},
      {"count(*) >= 1 AND (2 < max(t.x) AND NOT (median(t.x) = 3))",
       "count(*) >= 1 AND (max(t.x) > 2 AND median(t.x) <> 3)"},
      {"1 < count(*) OR (sum(t.x) < 5 AND t.y > 0)", "count(*) > 1 OR (sum(t.x) < 5 AND t.y > 0)"},
      // Row-level comparisons, and BETWEEN bounds that aggregate, stay as written.
      {"NOT (t.x > 5)", "NOT (t.x > 5)"},
      {"5 < t.x", "5 < t.x"},
      {"t.x BETWEEN 1 AND 3", "t.x BETWEEN 1 AND 3"},
      {"0 BETWEEN min(t.x) AND max(t.x)", "0 BETWEEN min(t.x) AND max(t.x)"},
      {"NOT (sum(t.x) > 1 AND count(*) > 2)", "NOT (sum(t.x) > 1 AND count(*) > 2)"},
  };
  for (const auto& [constraint, expected] : cases) {
    auto compiled = parse_policy_constraint_with_registry(constraint, duckdb());
    ASSERT_TRUE(compiled.has_value()) << constraint;
    EXPECT_EQ(sql::render_expr(compiled->expr), expected) << constraint;
  }
}

}  // namespace
}  // namespace lumaret
