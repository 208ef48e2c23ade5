/*
 * Pins the outward form of the error types: the snake_case code of each ErrorKind by index, the
 * display text and code that each RewriteError factory gives, and how a copied catalog error
 * compares. The tests go through to_string, code, debug and as_catalog, so a change to a message,
 * a code or the enum's order fails here.
 */
#include "diagnostics.hpp"

#include <gtest/gtest.h>

namespace lumaret {
namespace {

TEST(ErrorKind, CodesInOrder) {
  // The array's order is the enum's order, since index i must print codes[i]; inserting a kind
  // anywhere but the end shifts every later code.
  const char* codes[] = {"parse",
                         "policy_parse",
                         "unknown_table",
                         "unknown_column",
                         "unqualified_column",
                         "unaggregated_source_column",
                         "invalid_sink_column",
                         "unsupported_statement",
                         "unsupported_resolution",
                         "unsupported_aggregate",
                         "unsupported_policy_combination",
                         "rewrite_strategy_unavailable",
                         "catalog_validation",
                         "unsupported_dialect",
                         "unsupported_backend_capability",
                         "dialect_parse_failure",
                         "invariant_violation"};
  // ASSERT stops the test on a count mismatch, so the loop below never indexes past the array when
  // a kind is added without a code.
  ASSERT_EQ(std::size(codes), ERROR_KIND_COUNT);
  for (std::size_t i = 0; i < ERROR_KIND_COUNT; ++i)
    EXPECT_EQ(error_kind_code(static_cast<ErrorKind>(i)), codes[i]) << i;
  // error_kind_name gives the enum's own spelling, unlike the snake_case code checked above.
  EXPECT_EQ(error_kind_name(ErrorKind::UnaggregatedSourceColumn), "UnaggregatedSourceColumn");
}

TEST(RewriteError, DisplayAndKind) {
  struct Case {
    RewriteError error;
    std::string text;
    std::string code;
  };
  // A code need not follow the factory: a SQL parse error reports dialect_parse_failure rather
  // than parse, and a catalog error reports its kind's code whatever validation phase it carries.
  // Resolution values appear here as errors of kind unsupported_resolution, and the relation_udf
  // case shows the inner quote of the name escaped.
  Case cases[] = {
      {ParseError::sql("Expected end of statement, found: x at line 1, column 8"),
       "SQL parse error: Expected end of statement, found: x at line 1, column 8",
       "dialect_parse_failure"},
      {ParseError::expected_single_statement(), "expected exactly one SQL statement", "parse"},
      {ParseError::unsupported("insert without source query"),
       "unsupported query form: insert without source query", "parse"},
      {PolicyParseError::empty(), "policy text is empty", "policy_parse"},
      {PolicyParseError::missing_clause("CONSTRAINT"), "missing required clause: CONSTRAINT", "policy_parse"},
      {PolicyParseError::invalid_resolution("kill all"), "invalid resolution: kill all (expected REMOVE, KILL, UI, UDF <function> or RELATION UDF <function>)", "policy_parse"},
      {PolicyParseError::invalid_syntax("expected policy"), "invalid policy syntax: expected policy",
       "policy_parse"},
      {RewriteError::catalog_with_context(ErrorKind::UnknownTable, "Source table 'x' does not exist", "x",
                                          std::nullopt, std::nullopt, "catalog_validation"),
       "Source table 'x' does not exist", "unknown_table"},
      {RewriteError::catalog_with_context(ErrorKind::UnknownColumn, "only the message", std::nullopt,
                                          std::nullopt, std::nullopt, std::nullopt),
       "only the message", "unknown_column"},
      {RewriteError::unsupported(ErrorKind::InvalidSinkColumn, "no such column"),
       "unsupported query form: no such column", "invalid_sink_column"},
      {RewriteError::unsupported_statement("x"), "unsupported query form: x", "unsupported_statement"},
      {Resolution::udf("f"), "unsupported resolution for SQL-only rewrite: Udf(\"f\")", "unsupported_resolution"},
      {Resolution::relation_udf("a\"b"), "unsupported resolution for SQL-only rewrite: RelationUdf(\"a\\\"b\")",
       "unsupported_resolution"},
      {Resolution::kill(), "unsupported resolution for SQL-only rewrite: Kill", "unsupported_resolution"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.code(), c.code) << c.text;
  }
}

TEST(RewriteError, CopiesAndComparesCatalogDetails) {
  auto a = RewriteError::catalog_with_context(ErrorKind::UnknownColumn, "m", "t", "c", "k", "constraint_syntax");
  // The copy compares equal, yet as_catalog on each returns a different pointer, so every error
  // holds its own details object; the copied phase still reads back.
  RewriteError b = a;
  EXPECT_EQ(a, b);
  EXPECT_NE(a.as_catalog(), b.as_catalog());
  EXPECT_EQ(b.as_catalog()->validation_phase, "constraint_syntax");
  // debug prints a struct-like form with Some(...) for each present optional field.
  EXPECT_EQ(a.debug(),
            "Catalog(CatalogErrorDetails { kind: UnknownColumn, message: \"m\", table: Some(\"t\"), column: "
            "Some(\"c\"), constraint: Some(\"k\"), validation_phase: Some(\"constraint_syntax\") })");
  EXPECT_EQ(RewriteError::unsupported_statement("m").debug(), "Unsupported { kind: UnsupportedStatement, message: \"m\" }");
}

}  // namespace
}  // namespace lumaret
