/*
 * Tests how policy text is cut into raw clause bodies by parse_raw_tvr, the match tree from
 * PolicyTvrGrammar::parse, the errors PolicyParseError and GrammarFailure::report give, and the
 * has_clause word check. The helper syntax_detail runs parse_raw_tvr, checks that any failure is
 * of kind InvalidSyntax, and returns its detail text. The cases cover where a clause body may end,
 * how quotes and parentheses shield keywords, and missing or empty clauses. They also cover
 * messages that name the rules expected at the furthest point, line and column reports, and a
 * nesting limit of 64 parentheses.
 */
#include "policy_parser.hpp"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

// Returns "<parsed>" on success, so a test that expects a message fails by mismatch instead of
// reading error() from a successful result.
std::string syntax_detail(std::string_view text) {
  auto raw = parse_raw_tvr(text);
  if (raw) return "<parsed>";
  // The kind check does not stop the helper: a failure of another kind still returns its value, so
  // the caller's comparison reports it too.
  EXPECT_EQ(raw.error().kind(), PolicyParseError::Kind::InvalidSyntax) << raw.error().to_string();
  return raw.error().value();
}

// Keywords match in any letter case, and both SOURCES and DIMENSIONS start clauses. Bodies are
// trimmed at both ends but keep inner runs of spaces, as "Keeps  it" shows.
TEST(PolicyParser, CutsAllSixClauses) {
  auto raw = parse_raw_tvr(
      "sources Orders o, customers SINK audit Dimensions (select 1) d CONSTRAINT sum(o.x) > 1 AND 'a' = 'a' "
      "on fail Remove description Keeps  it");
  // ASSERT ends the test here, because the checks below dereference raw.
  ASSERT_TRUE(raw) << raw.error().to_string();
  EXPECT_EQ(raw->source, "Orders o, customers");
  EXPECT_EQ(raw->sink, "audit");
  EXPECT_EQ(raw->dimension, "(select 1) d");
  EXPECT_EQ(raw->constraint, "sum(o.x) > 1 AND 'a' = 'a'");
  EXPECT_EQ(raw->on_fail, "Remove");
  EXPECT_EQ(raw->description, "Keeps  it");
}

TEST(PolicyParser, BodiesEndOnlyAtAllowedBoundaries) {
  struct Case {
    const char* text;
    // Brace order, as the cases read it: constraint, on_fail, source, sink, dimension,
    // description; {} is an absent clause.
    RawPolicyClauses expected;
  };
  Case cases[] = {
      // Singular keywords; a clause may start the text.
      {"SOURCE t CONSTRAINT x ON FAIL KILL", {"x", "KILL", "t", {}, {}, {}}},
      {"DIMENSION d CONSTRAINT x ON FAIL KILL", {"x", "KILL", {}, {}, "d", {}}},
      {"SINK s CONSTRAINT x ON FAIL KILL", {"x", "KILL", {}, "s", {}, {}}},
      // A keyword glued to the text around it is body text.
      {"SOURCES tSINK s CONSTRAINT x ON FAIL KILL DESCRIPTIONx", {"x", "KILL DESCRIPTIONx", "tSINK s", {}, {}, {}}},
      // Out-of-order and repeated keywords are body text.
      {"SINK s SOURCES t CONSTRAINT x DESCRIPTION y ON FAIL KILL ON FAIL UI DESCRIPTION a DESCRIPTION b",
       {"x DESCRIPTION y", "KILL ON FAIL UI", {}, "s SOURCES t", {}, "a DESCRIPTION b"}},
      // Quotes and groups shield keywords; a doubled quote does not end a string.
      {"CONSTRAINT t.a = 'it''s ON FAIL' AND \"ON FAIL\" = f(x ON FAIL ')') ON FAIL KILL",
       {"t.a = 'it''s ON FAIL' AND \"ON FAIL\" = f(x ON FAIL ')')", "KILL", {}, {}, {}, {}}},
      {"DIMENSIONS (SELECT 1 CONSTRAINT) d CONSTRAINT x ON FAIL KILL",
       {"x", "KILL", {}, {}, "(SELECT 1 CONSTRAINT) d", {}}},
      // An unclosed quote or group shields nothing.
      {"CONSTRAINT t.a = 'x ON FAIL KILL", {"t.a = 'x", "KILL", {}, {}, {}, {}}},
      {"CONSTRAINT f(t.a ON FAIL KILL", {"f(t.a", "KILL", {}, {}, {}, {}}},
      // Leading white space: a SINK, DIMENSIONS or CONSTRAINT clause still starts the text.
      {"  CONSTRAINT x ON FAIL KILL", {"x", "KILL", {}, {}, {}, {}}},
      // Empty optional bodies are absent.
      {"SOURCES none CONSTRAINT x ON FAIL KILL DESCRIPTION  ", {"x", "KILL", "none", {}, {}, {}}},
  };
  // Each case is compared whole, so a clause that turns up where none was expected fails as well.
  for (const auto& c : cases) {
    auto raw = parse_raw_tvr(c.text);
    ASSERT_TRUE(raw) << c.text << ": " << raw.error().to_string();
    EXPECT_EQ(*raw, c.expected) << c.text;
  }
}

TEST(PolicyParser, ReportsMissingAndEmptyClauses) {
  struct Case {
    const char* text;
    PolicyParseError error;
  };
  // Empty text and text holding only white space fail differently. "ON" and "FAIL" split by two
  // spaces or a tab, or a CONSTRAINT glued to what follows, is not a keyword, so that clause
  // counts as missing.
  Case cases[] = {
      {"", PolicyParseError::empty()},
      {"   ", PolicyParseError::missing_clause("CONSTRAINT")},
      {"SOURCES t", PolicyParseError::missing_clause("CONSTRAINT")},
      {"CONSTRAINTx ON FAIL", PolicyParseError::missing_clause("CONSTRAINT")},
      {"SOURCES t CONSTRAINT x", PolicyParseError::missing_clause("ON FAIL")},
      {"CONSTRAINT x ON  FAIL KILL", PolicyParseError::missing_clause("ON FAIL")},
      {"CONSTRAINT x ON\tFAIL KILL", PolicyParseError::missing_clause("ON FAIL")},
  };
  for (const auto& c : cases) {
    auto raw = parse_raw_tvr(c.text);
    // ASSERT_FALSE comes first, so error() is never read from a success.
    ASSERT_FALSE(raw) << c.text;
    EXPECT_EQ(raw.error(), c.error) << c.text;
  }
}

// An ON FAIL or DESCRIPTION keyword with nothing after it runs into the end of input. "FAILURE"
// and a keyword glued to a digit ("1ON") are not boundaries, so the message names the rules
// expected at that point.
TEST(PolicyParser, SyntaxMessagesNameTheFurthestRules) {
  EXPECT_EQ(syntax_detail("CONSTRAINT x ON FAIL"), "unexpected EOI");
  EXPECT_EQ(syntax_detail("CONSTRAINT x ON FAIL KILL DESCRIPTION"), "unexpected EOI");
  EXPECT_EQ(syntax_detail("CONSTRAINT x ON FAILURE KILL"), "expected on_fail_boundary or raw_until_on_fail");
  EXPECT_EQ(syntax_detail("CONSTRAINT x 1ON FAIL KILL"), "expected on_fail_boundary or raw_until_on_fail");
  // A SOURCES keyword followed at once by CONSTRAINT has no body, so the message lists the
  // keywords and the body rule that could follow.
  EXPECT_EQ(syntax_detail("SOURCES CONSTRAINT x ON FAIL KILL"),
            "expected sink_kw, dimension_kw, constraint_kw, or raw_until_source_end");
}

// When no clause can start the text, the detail is a full report placed at 1:1 that expects the
// policy rule. DESCRIPTION cannot start the text, and "SOURCESt" is not a keyword.
TEST(PolicyParser, ReportsTheWholeTextWhenNoClauseStarts) {
  EXPECT_EQ(syntax_detail("DESCRIPTION d CONSTRAINT x ON FAIL KILL"),
            " --> 1:1\n  |\n1 | DESCRIPTION d CONSTRAINT x ON FAIL KILL\n  | ^---\n  |\n  = expected policy");
  EXPECT_EQ(syntax_detail("SOURCESt CONSTRAINT x ON FAIL KILL"),
            " --> 1:1\n  |\n1 | SOURCESt CONSTRAINT x ON FAIL KILL\n  | ^---\n  |\n  = expected policy");
  // Called directly, leading white space can only come before SINK, DIMENSIONS or CONSTRAINT.
  EXPECT_EQ(syntax_detail(" SOURCES t CONSTRAINT x ON FAIL KILL"), "expected sink_kw, dimension_kw, or constraint_kw");
}

TEST(PolicyParser, ReportPointsAtLineAndColumn) {
  // Offset 16 is a byte position. "first line\n" takes 11 bytes, so the position is byte 5 of
  // "\tab\xC3\xA9x", the x. Its column is 5 because the two bytes of é count as one character. The
  // caret line keeps the tab and puts one space for each of a, b and é.
  GrammarFailure failure{GrammarFailure::Kind::Syntax, 16, {Rule::policy}, {}};
  EXPECT_EQ(failure.report("first line\n\tab\xC3\xA9x"),
            " --> 2:5\n  |\n2 | \tab\xC3\xA9x\n  | \t   ^---\n  |\n  = expected policy");
}

TEST(PolicyParser, TreeHoldsClausesKeywordsAndBodies) {
  std::string text = "SINK s CONSTRAINT f(a) ON FAIL KILL";
  // The root policy match has one child per clause present, in text order, then a final EOI match:
  // four children here.
  auto tree = PolicyTvrGrammar::parse(text);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->rule, Rule::policy);
  ASSERT_EQ(tree->children.size(), 4u);
  EXPECT_EQ(tree->children[0].rule, Rule::sink_clause);
  EXPECT_EQ(tree->children[3].rule, Rule::EOI);
  const Match& constraint = tree->children[1];
  ASSERT_EQ(constraint.children.size(), 2u);
  EXPECT_EQ(constraint.children[0].rule, Rule::constraint_kw);
  const Match& body = constraint.children[1];
  // begin and end are byte offsets into text, with end exclusive.
  EXPECT_EQ(text.substr(body.begin, body.end - body.begin), "f(a)");
  // One raw unit per character, the group as one unit holding its paren_group match.
  ASSERT_EQ(body.children.size(), 2u);
  // The second unit is "(a)", whose first child is the paren_group match.
  EXPECT_EQ(body.children[1].children.at(0).rule, Rule::paren_group);
  EXPECT_EQ(tree->children[2].children.at(0).rule, Rule::on_fail_boundary);
  // extract_clause_body looks in a clause match for the body of the given rule. Asking the SINK
  // clause for a constraint_sql body gives a "missing clause body" error.
  EXPECT_EQ(extract_clause_body(text, tree->children[0], Rule::sink_body), "s");
  EXPECT_EQ(extract_clause_body(text, tree->children[0], Rule::constraint_sql).error().value(),
            "missing clause body");
}

TEST(PolicyParser, HasClauseWordRules) {
  // A non-breaking space before the word still marks a word boundary, and matching ignores case.
  EXPECT_TRUE(has_clause("a\u00A0constraint\tb", "CONSTRAINT"));
  // A keyword inside parentheses is not found.
  EXPECT_FALSE(has_clause("(CONSTRAINT x)", "CONSTRAINT"));
  // has_clause accepts "on fail" at the start of "failure", though the grammar above rejects "ON
  // FAILURE".
  EXPECT_TRUE(has_clause("x on failure", "ON FAIL"));
  // A non-breaking space between ON and FAIL does not join them into the keyword.
  EXPECT_FALSE(has_clause("x on\u00A0fail", "ON FAIL"));
}

TEST(PolicyParser, DeepOrUnclosedGroupsAnswerAtOnce) {
  // Each unclosed "(" used to start a scan of its own, doubling the work; nesting recursed without bound.
  std::string unclosed = "CONSTRAINT " + std::string(5000, '(') + " ON FAIL KILL";
  // 5000 unclosed "(" go past the limit, so parsing fails instead of cutting them as body text.
  EXPECT_EQ(syntax_detail(unclosed), "parentheses nested deeper than 64 levels");

  // 65 levels are refused and exactly 64 are allowed.
  std::string deep = "CONSTRAINT " + std::string(65, '(') + "x" + std::string(65, ')') + " ON FAIL KILL";
  EXPECT_EQ(syntax_detail(deep), "parentheses nested deeper than 64 levels");
  std::string allowed = "CONSTRAINT " + std::string(64, '(') + "x" + std::string(64, ')') + " ON FAIL KILL";
  EXPECT_TRUE(parse_raw_tvr(allowed));

  // Unclosed groups below the limit and many unclosed quotes still cut as before.
  std::string shallow = "CONSTRAINT " + std::string(60, '(') + " ON FAIL KILL";
  // 60 unclosed "(" stay under the limit and end up as the whole trimmed constraint body.
  EXPECT_EQ(parse_raw_tvr(shallow)->constraint, std::string(60, '('));
  std::string quotes = "CONSTRAINT x";
  // Each piece opens a parenthesis and then a single and a double quote. The 3000 parentheses
  // still reach the depth limit, so the parse fails with that message.
  for (int i = 0; i < 3000; ++i) quotes += " ('\"";
  quotes += " ON FAIL KILL";
  auto raw = parse_raw_tvr(quotes);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().value(), "parentheses nested deeper than 64 levels");
}

}  // namespace
}  // namespace lumaret
