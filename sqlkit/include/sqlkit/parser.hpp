#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sqlkit/ast.hpp"
#include "sqlkit/dialect.hpp"

namespace sqlkit {

enum class ParserErrorKind : std::uint8_t {
    Tokenizer,     // the text could not be split into tokens (unterminated string, stray character, ...)
    Parser,        // the tokens do not form a statement
    NestingLimit,  // parentheses, subqueries, function arguments or CASE nested deeper than the limit
};

struct ParserError {
    ParserErrorKind kind = ParserErrorKind::Parser;
    std::string message;  // begins "sql parser error: "
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based, in bytes
    std::string reason;      // the message without its beginning and its position

    bool operator==(const ParserError&) const = default;
};

// How deep real nesting may go before parsing stops with a NestingLimit error.
inline constexpr std::size_t kMaxNestingDepth = 256;

// All statements of the text, separated by semicolons (empty statements are skipped).
std::expected<std::vector<Statement>, ParserError> parse_sql(std::string_view sql, const Dialect& dialect);

// One expression making up the whole text.
std::expected<Expr, ParserError> parse_expr(std::string_view sql, const Dialect& dialect);

}  // namespace sqlkit
