#pragma once

// The bodies of quoted tokens (string literals and quoted identifiers): where they end, whether they
// are well formed for the dialect, and their value. The tokenizer reads them to find the end of the
// token; the parser reads them again, only when the token needs it, to decode the value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlkit/ast.hpp"
#include "sqlkit/dialect.hpp"

namespace sqlkit::detail {

// How the body between the quotes is read.
enum class Escapes : std::uint8_t {
    None,        // only the doubled closing quote
    Postgres,    // E'..': \n \t \b \f \r, octal, \xHH, \uXXXX, \UXXXXXXXX, \c for any other c
    DuckDb,      // E'..' as DuckDB reads it: as PostgreSQL, without \u, \U and without bytes 0 or >= 0x80
    ClickHouse,  // '..', ".." and `..`: \n \t \b \f \r \a \v \0 \xHH, \c for any other c
    Verbatim,    // X'..' and B'..': no doubling and no escapes; the first quote ends the body
};

struct QuoteRules {
    char close = '\'';
    Escapes escapes = Escapes::None;
    bool continuation = false;  // 'a' <blank with a newline> 'b' continues the literal
};

// The rules of a string literal of the style in the dialect.
QuoteRules string_rules(StringStyle style, const Dialect& dialect);
// The rules of a quoted identifier of the style in the dialect.
QuoteRules identifier_rules(QuoteStyle style, const Dialect& dialect);

// The offsets at which DuckDB replaces a Unicode blank by a plain one (see blanks.hpp); none elsewhere.
struct ReplacedBlanks {
    const std::vector<std::uint32_t>* offsets = nullptr;

    bool contains(std::size_t pos) const;
    // Whether one of them lies in [begin, end).
    bool any_in(std::size_t begin, std::size_t end) const;
};

struct QuotedEnd {
    std::size_t end = 0;          // offset just after the closing quote of the last segment
    bool needs_decoding = false;  // the value differs from the raw body
};

struct QuotedError {
    std::string_view message;
    std::size_t pos = 0;
};

// Reads the body that starts at `pos`, just after the opening quote, up to its closing quote (and
// through the segments that continue it). A blank that DuckDB replaces inside a body is an error: the
// database would read another value.
std::optional<QuotedError> scan_quoted_body(std::string_view text, std::size_t pos, const QuoteRules& rules,
                                            ReplacedBlanks replaced, QuotedEnd& out);

// The value of a well-formed quoted token: `raw` is the whole token from its opening quote on (any
// prefix such as E or X removed).
std::string decode_quoted(std::string_view raw, const QuoteRules& rules);

}  // namespace sqlkit::detail
