// The one entry of SQL text into the engine: parsing by dialect, exactly one statement.
#pragma once

#include <expected>
#include <string_view>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "sql/dialect.hpp"

namespace lumaret {

// The single statement of `sql` parsed with the dialect's grammar. A parser failure is `ParseError::Sql`
// (the parser's reason and position, without the parser's own "sql parser error: " beginning);
// no statement or several (a single trailing semicolon still makes one) is `ExpectedSingleStatement`.
std::expected<sqlkit::Statement, ParseError> parse_query_with_dialect(std::string_view sql, SqlDialect dialect);

// `parse_query_with_dialect` with DuckDB, the dialect of every text the engine parses by itself.
std::expected<sqlkit::Statement, ParseError> parse_query(std::string_view sql);

// "SELECT " followed by an SQL fragment (a policy constraint, an expression), parsed with DuckDB; a parser
// failure gives the position in the fragment itself.
std::expected<sqlkit::Statement, ParseError> parse_select_of(std::string_view fragment);

}  // namespace lumaret
