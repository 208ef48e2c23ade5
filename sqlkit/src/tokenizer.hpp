#pragma once

// One pass over the UTF-8 text. Tokens refer to the text by offset and length; nothing is copied.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "keywords.hpp"
#include "sqlkit/dialect.hpp"

namespace sqlkit::detail {

enum class Tok : std::uint8_t {
    Eof,
    Word,         // unquoted identifier or keyword (see Token::kw)
    QuotedIdent,  // "x", `x`, [x]; Token::sub is the QuoteStyle
    String,       // string literal; Token::sub is the StringStyle
    Number,
    Param,  // ?, ?1, $1, $name, @name
    // punctuation
    LParen,
    RParen,
    LBracket,
    RBracket,
    LBrace,
    RBrace,
    Comma,
    Dot,
    Semicolon,
    Colon,
    DoubleColon,  // ::
    ColonEquals,  // :=
    FatArrow,     // =>
    // operators
    Plus,
    Minus,
    Star,
    Slash,
    Percent,
    Caret,
    Eq,
    EqEq,
    NotEq,  // !=
    LtGt,   // <>
    Lt,
    LtEq,
    Gt,
    GtEq,
    Spaceship,  // <=>
    Concat,     // ||
    DoubleSlash,
    DoubleStar,
    Amp,
    Pipe,
    Hash,
    Tilde,
    ShiftLeft,
    ShiftRight,
    Arrow,          // ->
    LongArrow,      // ->>
    HashArrow,      // #>
    HashLongArrow,  // #>>
    HashMinus,      // #-
    AtArrow,        // @>
    ArrowAt,        // <@
    AmpAmp,         // &&
    AtAt,           // @@
    AtQuestion,     // @?
    At,             // @
    QuestionPipe,   // ?|
    QuestionAmp,    // ?&
    TildeStar,      // ~*
    ExclTilde,      // !~
    ExclTildeStar,  // !~*
    TildeTilde,     // ~~
    TildeTildeStar,  // ~~*
    ExclTildeTilde,  // !~~
    ExclTildeTildeStar,  // !~~*
    CaretAt,         // ^@
    Distance,        // <->
    PipeSlash,       // |/
    PipePipeSlash,   // ||/
    Excl,            // !
};

struct Token {
    std::uint32_t pos = 0;  // byte offset in the text
    std::uint32_t len = 0;
    Tok kind = Tok::Eof;
    std::uint8_t sub = 0;  // quote style / string style / "string has escapes" bit
    Kw kw = Kw::None;      // for words
};

// Bit in Token::sub of a String: its body contains doubled quotes, backslash escapes or continued
// segments to decode.
inline constexpr std::uint8_t kStringNeedsDecoding = 0x80;

// Token::sub of an operator read as a generic operator (PostgreSQL and DuckDB): it binds at the level
// of the other symbolic operators, whatever its spelling.
inline constexpr std::uint8_t kGenericOperator = 1;

struct TokenizeError {
    std::string_view message;
    std::uint32_t pos = 0;
};

// The tokens of the text, ending with one Eof token.
std::expected<std::vector<Token>, TokenizeError> tokenize(std::string_view text, const Dialect& dialect);

// 1-based line and column (in bytes) of an offset.
struct LineColumn {
    std::size_t line = 1;
    std::size_t column = 1;
};
LineColumn line_column(std::string_view text, std::uint32_t pos);

}  // namespace sqlkit::detail
