// Parsing helpers for the tests: DuckDB texts that the test expects to parse.
#pragma once

#include <string_view>

#include <gtest/gtest.h>
#include <sqlkit/parser.hpp>

namespace lumaret::testing {

// Each helper records a non-fatal failure and returns a default value instead of aborting, so one
// bad case in a loop reports its text while the rest still run.
inline sqlkit::Expr parse_expr_ok(std::string_view text) {
  auto e = sqlkit::parse_expr(text, sqlkit::Dialect::duckdb());
  EXPECT_TRUE(e.has_value()) << text;
  return e ? std::move(*e) : sqlkit::Expr{};
}

inline sqlkit::Statement parse_statement_ok(std::string_view sql) {
  auto statements = sqlkit::parse_sql(sql, sqlkit::Dialect::duckdb());
  EXPECT_TRUE(statements.has_value() && statements->size() == 1) << sql;
  // The first statement is taken even if more parsed; the expectation above has already flagged
  // that case.
  return statements && !statements->empty() ? std::move(statements->front()) : sqlkit::Statement{};
}

inline sqlkit::Query parse_query_ok(std::string_view sql) {
  sqlkit::Statement statement = parse_statement_ok(sql);
  auto* query = statement.get_if<sqlkit::Query>();
  EXPECT_NE(query, nullptr) << sql;
  return query ? std::move(*query) : sqlkit::Query{};
}

// The query's body must be a plain SELECT; a set operation or VALUES fails the expectation.
inline sqlkit::Select parse_select_ok(std::string_view sql) {
  sqlkit::Query query = parse_query_ok(sql);
  auto* select = query.body->get_if<sqlkit::Select>();
  EXPECT_NE(select, nullptr) << sql;
  return select ? std::move(*select) : sqlkit::Select{};
}

}  // namespace lumaret::testing
