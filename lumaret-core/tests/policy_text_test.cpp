/*
 * Tests parse_policy_text, which turns policy text into a PolicyIr. It splits sources, the sink
 * and dimensions into names and aliases, lowercases source aliases and marks REQUIRED sources. It
 * also collapses runs of white space outside quotes and treats a bare none as absent. Failures are
 * checked through the text the first error prints.
 */
#include "policy_text.hpp"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

std::string error_of(std::string_view text) {
  auto policy = parse_policy_text(text);
  // Returns "<ok>" on success, so an expected message is compared against that instead.
  return policy ? "<ok>" : policy.error().to_string();
}

TEST(PolicyText, CompilesAMinimalPolicy) {
  auto policy = parse_policy_text("SOURCES orders CONSTRAINT sum(orders.amount) > 100 ON FAIL REMOVE");
  ASSERT_TRUE(policy) << policy.error().to_string();
  PolicyIr expected;
  expected.sources = {"orders"};
  expected.constraint = "sum(orders.amount) > 100";
  expected.on_fail = Resolution::remove();
  EXPECT_EQ(*policy, expected);
}

// "orders O" gives alias o, and "customers AS c REQUIRED" gives alias c and marks customers as
// required. The subquery's alias q maps to itself in dimension_aliases, and its text goes into
// dimension_queries. The spaces inside "RELATION   UDF" still make one keyword.
TEST(PolicyText, CompilesEveryClause) {
  auto policy = parse_policy_text(
      "SOURCES orders O, customers AS c REQUIRED\n"
      "SINK audit AS A\n"
      "DIMENSIONS regions r, (SELECT id FROM u) q\n"
      "CONSTRAINT\tsum(O.amount)  >  100\n"
      "ON FAIL RELATION   UDF agg\n"
      "DESCRIPTION Keeps   totals\tprivate");
  ASSERT_TRUE(policy) << policy.error().to_string();
  EXPECT_EQ(policy->sources, (std::vector<std::string>{"orders", "customers"}));
  EXPECT_EQ(policy->required_sources, std::vector<std::string>{"customers"});
  EXPECT_EQ(policy->source_aliases, (PolicyNameMap{{"o", "orders"}, {"c", "customers"}}));
  EXPECT_EQ(policy->sink, "audit");
  EXPECT_EQ(policy->sink_alias, "A");
  EXPECT_EQ(policy->dimension_tables, std::vector<std::string>{"regions"});
  EXPECT_EQ(policy->dimension_aliases, (PolicyNameMap{{"r", "regions"}, {"q", "q"}}));
  EXPECT_EQ(policy->dimension_queries, (PolicyNameMap{{"q", "(SELECT id FROM u)"}}));
  // Runs of white space collapse to one space, but the alias O keeps its case inside the
  // constraint.
  EXPECT_EQ(policy->constraint, "sum(O.amount) > 100");
  EXPECT_EQ(policy->on_fail, Resolution::relation_udf("agg"));
  EXPECT_EQ(policy->description, "Keeps totals private");
}

TEST(PolicyText, SinkAndDescriptionForms) {
  struct Case {
    const char* clauses;
    std::optional<std::string> sink, alias, description;
  };
  Case cases[] = {
      {"SINK none", {}, {}, {}},
      {"SINK audit a", "audit", "a", {}},
      {"SINK audit as a", "audit", "a", {}},
      {"SINK audit AS", "audit", "AS", {}},
      {"SINK s.\"Audit Log\" \"L\"", "s.\"Audit Log\"", "\"L\"", {}},
  };
  for (const auto& c : cases) {
    auto policy = parse_policy_text(std::string(c.clauses) + " CONSTRAINT x ON FAIL KILL");
    ASSERT_TRUE(policy) << c.clauses << ": " << policy.error().to_string();
    EXPECT_EQ(policy->sink, c.sink) << c.clauses;
    EXPECT_EQ(policy->sink_alias, c.alias) << c.clauses;
  }
  // A bare none means no description; 'none' in quotes is kept, quotes included.
  EXPECT_EQ(parse_policy_text("CONSTRAINT x ON FAIL KILL DESCRIPTION none")->description, std::nullopt);
  EXPECT_EQ(parse_policy_text("CONSTRAINT x ON FAIL KILL DESCRIPTION 'none'")->description, "'none'");
}

TEST(PolicyText, KeepsWhiteSpaceInsideQuotes) {
  auto policy = parse_policy_text(
      "SOURCES \"My  Table\"  m CONSTRAINT  m.a = 'a  b'\tAND m.\"x\ty\" > 1 ON FAIL UDF \"Check  Row\" "
      "DESCRIPTION say  'two  spaces'");
  ASSERT_TRUE(policy) << policy.error().to_string();
  EXPECT_EQ(policy->sources, std::vector<std::string>{"\"My  Table\""});
  EXPECT_EQ(policy->constraint, "m.a = 'a  b' AND m.\"x\ty\" > 1");
  // The quoted function name keeps its quotes and its double space.
  EXPECT_EQ(policy->on_fail, Resolution::udf("\"Check  Row\""));
  EXPECT_EQ(policy->description, "say 'two  spaces'");
  // An unclosed quote leaves a constraint that is no SQL expression.
  EXPECT_FALSE(parse_policy_text("CONSTRAINT t.a = 'x  y ON FAIL KILL").has_value());
}

TEST(PolicyText, ReportsTheFirstError) {
  struct Case {
    const char* text;
    const char* message;
  };
  Case cases[] = {
      {"", "policy text is empty"},
      {" \t\n ", "policy text is empty"},
      {"SOURCES t", "missing required clause: CONSTRAINT"},
      {"CONSTRAINT x", "missing required clause: ON FAIL"},
      {"CONSTRAINT x ON FAIL KILL ALL", "invalid resolution: KILL ALL (expected REMOVE, KILL, UI, UDF <function> or RELATION UDF <function>)"},
      {"CONSTRAINT x ON FAIL Udf notify", "invalid resolution: Udf notify (expected REMOVE, KILL, UI, UDF <function> or RELATION UDF <function>)"},
      {"CONSTRAINT x ON FAILURE KILL", "invalid policy syntax: expected on_fail_boundary or raw_until_on_fail"},
      {"SINK audit x y CONSTRAINT x ON FAIL KILL", "invalid policy syntax: invalid aliased name: audit x y"},
      {"SINK audit;drop CONSTRAINT x ON FAIL KILL", "invalid policy syntax: invalid aliased name: audit;drop"},
      // A bad SINK is reported before a bad SOURCES list, a bad DIMENSIONS list before both lists' neighbours.
      {"SOURCES t x y SINK a b c CONSTRAINT x ON FAIL KILL", "invalid policy syntax: invalid aliased name: a b c"},
      {"SOURCES t x y DIMENSIONS (SELECT 1) CONSTRAINT x ON FAIL KILL",
       "invalid policy syntax: dimension subquery requires an alias"},
      {"SOURCES t, T CONSTRAINT x ON FAIL KILL", "invalid policy syntax: duplicate source table 'T' in sources list"},
      {"SOURCES t x y CONSTRAINT x ON FAIL Udf f", "invalid policy syntax: invalid source entry: t x y"},
      {"SOURCES t a, u A CONSTRAINT x ON FAIL KILL",
       "invalid policy syntax: duplicate source alias 'A' in source entry: u A"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
  // Repeating a dimension name is accepted.
  EXPECT_TRUE(parse_policy_text("DIMENSIONS d, d CONSTRAINT x ON FAIL KILL"));
}

}  // namespace
}  // namespace lumaret
