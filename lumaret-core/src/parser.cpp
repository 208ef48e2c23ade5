#include "parser.hpp"

#include <sqlkit/parser.hpp>

namespace lumaret {

std::expected<sqlkit::Statement, ParseError> parse_query_with_dialect(std::string_view sql, SqlDialect dialect) {
  auto statements = sqlkit::parse_sql(sql, dialect.sqlkit_dialect());
  if (!statements) return std::unexpected(ParseError::sql(std::move(statements.error().message)));
  if (statements->size() != 1) return std::unexpected(ParseError::expected_single_statement());
  return std::move(statements->front());
}

std::expected<sqlkit::Statement, ParseError> parse_query(std::string_view sql) {
  return parse_query_with_dialect(sql, SqlDialect::DuckDb);
}

}  // namespace lumaret
