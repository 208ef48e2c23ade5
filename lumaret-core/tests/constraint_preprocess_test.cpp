#include "rewriter/constraint_preprocess.hpp"

#include <gtest/gtest.h>

namespace lumaret::rewriter {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(PreprocessPolicyConstraint, ExpandsOnlyWholeKeywordsAtDepthZero) {
  const Case cases[] = {
      {"UNIQUE t.c", "(COUNT(DISTINCT t.c) = 1)"},
      {"not unique t.c", "(COUNT(DISTINCT t.c) != 1)"},
      {"sum(t.x) > 10 AND UNIQUE t.c", "sum(t.x) > 10 AND (COUNT(DISTINCT t.c) = 1)"},
      {"UNIQUE t. c", "(COUNT(DISTINCT t.c) = 1)"},
      {"UNIQUE s.t.c", "(COUNT(DISTINCT s.t.c) = 1)"},
      {"UNIQUE\tt.c OR x", "(COUNT(DISTINCT t.c) = 1) OR x"},
      // NOT with two blanks is plain NOT before a UNIQUE.
      {"NOT  UNIQUE t.c", "NOT  (COUNT(DISTINCT t.c) = 1)"},
      // A doubled quote inside a quoted part survives, so the expansion names the same identifier.
      {"UNIQUE \"My \"\"T\"\"\".c", "(COUNT(DISTINCT \"My \"\"T\"\"\".c) = 1)"},
      {"UNIQUE t.c AND 'it''s' = x", "(COUNT(DISTINCT t.c) = 1) AND 'it''s' = x"},
      // Left as written: inside parentheses or a literal, one part, bad columns, glued words, negative depth.
      {"(UNIQUE t.c)", "(UNIQUE t.c)"},
      {"'UNIQUE t.c'", "'UNIQUE t.c'"},
      {"UNIQUE c", "UNIQUE c"},
      {"UNIQUE t .c", "UNIQUE t .c"},
      {"UNIQUE t.", "UNIQUE t."},
      {"UNIQUE t.c.", "UNIQUE t.c."},
      {"x AND UNIQUE", "x AND UNIQUE"},
      {"xUNIQUE t.c", "xUNIQUE t.c"},
      {"UNIQUE_x t.c", "UNIQUE_x t.c"},
      {"UNIQUE(t.c)", "UNIQUE(t.c)"},
      {") UNIQUE t.c", ") UNIQUE t.c"},
      {"UNIQUE \"t.c", "UNIQUE \"t.c"},
      // An unclosed literal is an ordinary quote; what follows it is still processed.
      {"' UNIQUE t.c", "' (COUNT(DISTINCT t.c) = 1)"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preprocess_policy_constraint(c.input), c.expected) << c.input;
  }
}

TEST(PreprocessPolicyConstraint, IsIdempotent) {
  const char* texts[] = {"UNIQUE t.c", "NOT UNIQUE a.b AND UNIQUE \"x\".\"y\"", "sum(t.a) > 1"};
  for (const char* text : texts) {
    const std::string once = preprocess_policy_constraint(text);
    EXPECT_EQ(preprocess_policy_constraint(once), once) << text;
  }
}

TEST(ParseQualifiedColumn, ReadsPartsAndStopsAfterTheLast) {
  auto column = parse_qualified_column("  s . t.c + 1", 0);
  ASSERT_FALSE(column.has_value());  // white space is allowed before a part, not before a dot
  column = parse_qualified_column("  s. t.c + 1", 0);
  ASSERT_TRUE(column.has_value());
  EXPECT_EQ(column->first, "s.t.c");
  EXPECT_EQ(column->second, 8u);
  EXPECT_FALSE(parse_qualified_column("t", 0).has_value());
  EXPECT_FALSE(parse_qualified_column("1t.c", 0).has_value());
  EXPECT_FALSE(parse_qualified_column("   ", 0).has_value());
}

}  // namespace
}  // namespace lumaret::rewriter
