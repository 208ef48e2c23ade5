#include "parser.hpp"

#include <string>

#include <fmt/format.h>
#include <sqlkit/parser.hpp>

namespace lumaret {

namespace {

// The parser's reason and its position, counted from the text after its first `lines_before` lines.
ParseError sql_error(const sqlkit::ParserError& error, std::size_t lines_before) {
  if (error.line <= lines_before) return ParseError::sql(error.reason);
  return ParseError::sql(
      fmt::format("{} at line {}, column {}", error.reason, error.line - lines_before, error.column));
}

std::expected<sqlkit::Statement, ParseError> single_statement(std::string_view sql, SqlDialect dialect,
                                                              std::size_t lines_before) {
  auto statements = sqlkit::parse_sql(sql, dialect.sqlkit_dialect());
  if (!statements) return std::unexpected(sql_error(statements.error(), lines_before));
  if (statements->size() != 1) return std::unexpected(ParseError::expected_single_statement());
  return std::move(statements->front());
}

}  // namespace

std::expected<sqlkit::Statement, ParseError> parse_query_with_dialect(std::string_view sql, SqlDialect dialect) {
  return single_statement(sql, dialect, 0);
}

std::expected<sqlkit::Statement, ParseError> parse_query(std::string_view sql) {
  return parse_query_with_dialect(sql, SqlDialect::DuckDb);
}

std::expected<sqlkit::Statement, ParseError> parse_select_of(std::string_view fragment) {
  // The fragment starts a line of its own, so that a position in it is its own.
  return single_statement(fmt::format("SELECT\n{}", fragment), SqlDialect::DuckDb, 1);
}

}  // namespace lumaret
