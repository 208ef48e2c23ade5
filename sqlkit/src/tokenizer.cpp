#include "tokenizer.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "sqlkit/ast.hpp"

namespace sqlkit::detail {

namespace {

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Character classes of a byte inside a word: continues an ASCII word, may be part of a keyword (a
// letter or '_'), or starts a multi-byte character (checked apart).
constexpr std::uint8_t kContinuesWord = 1;
constexpr std::uint8_t kKeywordChar = 2;
constexpr std::uint8_t kHighByte = 4;

constexpr std::array<std::uint8_t, 256> kWordClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter || c == '_') table[c] = kContinuesWord | kKeywordChar;
        if ((c >= '0' && c <= '9') || c == '$') table[c] = kContinuesWord;
        if (c >= 0x80) table[c] = kHighByte;
    }
    return table;
}();

// What a byte between tokens starts: blank, a word (ASCII letter or '_'), maybe a comment or a Unicode
// blank ('-', '/', '#', a high byte), or something else.
constexpr std::uint8_t kStartsOther = 0;
constexpr std::uint8_t kBlank = 1;
constexpr std::uint8_t kStartsWord = 2;
constexpr std::uint8_t kMayStartComment = 3;
constexpr std::uint8_t kSinglePunct = 4;  // a token of its own whatever follows: ( ) { } , ; + %

constexpr std::array<Tok, 256> kPunctTok = [] {
    std::array<Tok, 256> table{};
    table['('] = Tok::LParen;
    table[')'] = Tok::RParen;
    table['{'] = Tok::LBrace;
    table['}'] = Tok::RBrace;
    table[','] = Tok::Comma;
    table[';'] = Tok::Semicolon;
    table['+'] = Tok::Plus;
    table['%'] = Tok::Percent;
    return table;
}();

constexpr std::array<std::uint8_t, 256> kStartClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) table[c] = kBlank;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') table[c] = kStartsWord;
        if (c == '-' || c == '/' || c == '#' || c >= 0x80) table[c] = kMayStartComment;
        if (kPunctTok[c] != Tok::Eof) table[c] = kSinglePunct;
    }
    return table;
}();

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(unsigned char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of a valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are invalid.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Offset of the first byte that does not start a valid UTF-8 sequence, or npos.
std::size_t find_invalid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII fast path, eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t chunk;
            std::memcpy(&chunk, s.data() + i, 8);
            if ((chunk & 0x8080808080808080ull) != 0) break;
            i += 8;
        }
        if (i >= s.size()) break;
        std::size_t n = utf8_length(s, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

// Length of a Unicode blank (no-break space, the U+2000 block, ideographic space, BOM, ...) at s[i], or 0.
std::size_t unicode_space_length(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    unsigned char c = at(0);
    if (c == 0xC2 && (at(1) == 0xA0 || at(1) == 0x85)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && at(1) == 0x80) {
        unsigned char d = at(2);
        if ((d >= 0x80 && d <= 0x8B) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    if (c == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return 3;  // U+FEFF
    return 0;
}

class Lexer {
public:
    Lexer(std::string_view text, const Dialect& dialect) : s_(text), d_(dialect) {}

    std::expected<std::vector<Token>, TokenizeError> run() {
        if (s_.size() >= 0xFFFFFFF0u) return fail("query text too long", 0);
        if (std::size_t bad = find_invalid_utf8(s_); bad != std::string_view::npos) {
            return fail("Invalid UTF-8 in query", bad);
        }
        out_.reserve(s_.size() / 4 + 8);
        const std::size_t n = s_.size();
        const char* data = s_.data();
        while (true) {
            skip_plain_blanks();
            if (i_ >= n) break;
            auto c = static_cast<unsigned char>(data[i_]);
            std::uint8_t cls = kStartClass[c];
            if (cls == kStartsWord) {
                // The common case: a word that is no string prefix (E'..', N'..', X'..', B'..', U&'..').
                if (i_ + 1 >= n || (data[i_ + 1] != '\'' && data[i_ + 1] != '&')) {
                    scan_word();
                    continue;
                }
            } else if (cls == kSinglePunct) {
                ++i_;
                push(kPunctTok[c], i_ - 1);
                continue;
            } else if (cls == kMayStartComment) {
                if (auto err = skip_blanks_and_comments()) return std::unexpected(*err);
                if (i_ >= n) break;
            }
            if (auto err = next_token()) return std::unexpected(*err);
        }
        out_.push_back(Token{static_cast<std::uint32_t>(s_.size()), 0, Tok::Eof, 0, Kw::None});
        return std::move(out_);
    }

private:
    std::string_view s_;
    const Dialect& d_;
    std::size_t i_ = 0;
    std::vector<Token> out_;

    static std::unexpected<TokenizeError> fail(std::string_view message, std::size_t pos) {
        return std::unexpected(TokenizeError{message, static_cast<std::uint32_t>(pos)});
    }

    unsigned char at(std::size_t k) const {
        return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0;
    }

    bool is_word_start(std::size_t pos) const {
        auto c = static_cast<unsigned char>(s_[pos]);
        if (is_ascii_alpha(c) || c == '_') return true;
        return c >= 0x80 && !(d_.unicode_spaces && unicode_space_length(s_, pos) != 0);
    }
    bool is_word_char(std::size_t pos) const {
        auto c = static_cast<unsigned char>(s_[pos]);
        if (is_ascii_alpha(c) || is_digit(c) || c == '_' || c == '$') return true;
        return c >= 0x80 && !(d_.unicode_spaces && unicode_space_length(s_, pos) != 0);
    }

    void push(Tok kind, std::size_t start, std::uint8_t sub = 0, Kw kw = Kw::None) {
        out_.push_back(Token{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i_ - start), kind, sub, kw});
    }

    std::optional<TokenizeError> skip_blanks_and_comments() {
        const std::size_t n = s_.size();
        const char* data = s_.data();
        while (i_ < n) {
            auto c = static_cast<unsigned char>(data[i_]);
            if (c == ' ' || (c >= '\t' && c <= '\r')) {
                ++i_;
                // Indentation: eight blanks at a time.
                while (i_ + 8 <= n) {
                    std::uint64_t chunk;
                    std::memcpy(&chunk, data + i_, 8);
                    if (chunk != 0x2020202020202020ull) break;
                    i_ += 8;
                }
                while (i_ < n && (data[i_] == ' ' || (data[i_] >= '\t' && data[i_] <= '\r'))) ++i_;
            } else if (c == '-' && at(1) == '-') {
                skip_line();
            } else if (c == '#' && d_.hash_comments) {
                skip_line();
            } else if (c == '/' && at(1) == '*') {
                std::size_t start = i_;
                i_ += 2;
                int depth = 1;
                while (i_ < s_.size() && depth > 0) {
                    if (at(0) == '*' && at(1) == '/') {
                        --depth;
                        i_ += 2;
                    } else if (d_.nested_comments && at(0) == '/' && at(1) == '*') {
                        ++depth;
                        i_ += 2;
                    } else {
                        ++i_;
                    }
                }
                if (depth > 0) return TokenizeError{"unterminated comment", static_cast<std::uint32_t>(start)};
            } else if (c >= 0x80 && d_.unicode_spaces) {
                std::size_t n = unicode_space_length(s_, i_);
                if (n == 0) return std::nullopt;
                i_ += n;
            } else {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    void skip_line() {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    }

    // Spaces, tabs and line breaks: the blanks between most tokens. Comments and Unicode blanks are
    // left to skip_blanks_and_comments.
    void skip_plain_blanks() {
        const std::size_t n = s_.size();
        const char* data = s_.data();
        std::size_t i = i_;
        while (i < n && kStartClass[static_cast<unsigned char>(data[i])] == kBlank) {
            ++i;
            // Indentation: the first byte that is no space among the next eight.
            while (i + 8 <= n) {
                std::uint64_t chunk;
                std::memcpy(&chunk, data + i, 8);
                std::uint64_t other = chunk ^ 0x2020202020202020ull;
                if (other != 0) {
                    if constexpr (std::endian::native == std::endian::little) {
                        i += static_cast<std::size_t>(std::countr_zero(other)) / 8;
                    }
                    break;
                }
                i += 8;
            }
        }
        i_ = i;
    }

    // A word starting at i_. `keyword_bits` says whether its first character may begin a keyword (ASCII
    // letters and '_' only); the word is looked up as a keyword while every character may.
    void scan_word(std::uint8_t keyword_bits = kKeywordChar) {
        const std::size_t n = s_.size();
        const char* data = s_.data();
        const std::size_t start = i_;
        std::size_t i = start + 1;
        while (i < n) {
            std::uint8_t cls = kWordClass[static_cast<unsigned char>(data[i])];
            if (cls & kContinuesWord) {
                keyword_bits &= cls;
            } else if ((cls & kHighByte) && is_word_char(i)) {
                keyword_bits = 0;
            } else {
                break;
            }
            ++i;
        }
        i_ = i;
        push(Tok::Word, start, 0, keyword_bits ? lookup_keyword(s_.substr(start, i - start)) : Kw::None);
    }

    // The previous token ends right here and could be followed by .field (a word, quote or bracket).
    bool previous_allows_member() const {
        if (out_.empty()) return false;
        const Token& t = out_.back();
        if (t.pos + t.len != i_) return false;
        return t.kind == Tok::Word || t.kind == Tok::QuotedIdent || t.kind == Tok::RParen ||
               t.kind == Tok::RBracket || t.kind == Tok::Param;
    }

    std::optional<TokenizeError> next_token() {
        std::size_t start = i_;
        unsigned char c = at(0);

        if (c == '\'') return scan_string(start, StringStyle::Single, 0);
        if (is_word_start(i_)) {
            // String prefixes: E'..', N'..', X'..', B'..', U&'..'
            if (at(1) == '\'') {
                switch (c) {
                    case 'E':
                    case 'e':
                        if (d_.escape_strings) return scan_string(start, StringStyle::Escape, 1);
                        break;
                    case 'N':
                    case 'n': return scan_string(start, StringStyle::National, 1);
                    case 'X':
                    case 'x': return scan_string(start, StringStyle::Hex, 1);
                    case 'B':
                    case 'b': return scan_string(start, StringStyle::Bit, 1);
                    default: break;
                }
            }
            if ((c == 'U' || c == 'u') && at(1) == '&' && at(2) == '\'') {
                return scan_string(start, StringStyle::Unicode, 2);
            }
            scan_word(kWordClass[c] & kKeywordChar);
            return std::nullopt;
        }
        if (is_digit(c) || (c == '.' && is_digit(at(1)) && !previous_allows_member())) return scan_number(start);
        if (c == '"') return scan_quoted(start, '"', QuoteStyle::Double);
        if (c == '`' && d_.backtick_quotes) return scan_quoted(start, '`', QuoteStyle::Backtick);
        if (c == '[' && d_.bracket_quotes) return scan_quoted(start, ']', QuoteStyle::Bracket);
        if (c == '$') return scan_dollar(start);
        if (c == '?') {
            if (d_.kind == DialectKind::Postgres && (at(1) == '|' || at(1) == '&')) {
                Tok kind = at(1) == '|' ? Tok::QuestionPipe : Tok::QuestionAmp;
                i_ += 2;
                push(kind, start);
                return std::nullopt;
            }
            ++i_;
            while (is_digit(at(0))) ++i_;
            push(Tok::Param, start);
            return std::nullopt;
        }
        if (c == '@' && d_.at_params && i_ + 1 < s_.size() && is_word_start(i_ + 1)) {
            ++i_;
            while (i_ < s_.size() && is_word_char(i_)) ++i_;
            push(Tok::Param, start);
            return std::nullopt;
        }
        return scan_operator(start);
    }

    std::optional<TokenizeError> scan_string(std::size_t start, StringStyle style, std::size_t prefix) {
        i_ += prefix + 1;  // prefix and opening quote
        bool backslash = style == StringStyle::Escape ||
                         (d_.backslash_escapes && (style == StringStyle::Single || style == StringStyle::National));
        std::uint8_t flags = 0;
        while (true) {
            if (i_ >= s_.size()) return TokenizeError{"unterminated string literal", static_cast<std::uint32_t>(start)};
            char ch = s_[i_];
            if (ch == '\'') {
                if (at(1) == '\'') {
                    flags = kStringNeedsDecoding;
                    i_ += 2;
                    continue;
                }
                ++i_;
                break;
            }
            if (ch == '\\' && backslash) {
                flags = kStringNeedsDecoding;
                i_ += 2;
                continue;
            }
            ++i_;
        }
        push(Tok::String, start, static_cast<std::uint8_t>(static_cast<std::uint8_t>(style) | flags));
        return std::nullopt;
    }

    std::optional<TokenizeError> scan_quoted(std::size_t start, char close, QuoteStyle style) {
        ++i_;
        while (true) {
            if (i_ >= s_.size()) return TokenizeError{"unterminated quoted identifier", static_cast<std::uint32_t>(start)};
            if (s_[i_] == close) {
                if (close != ']' && at(1) == static_cast<unsigned char>(close)) {
                    i_ += 2;
                    continue;
                }
                ++i_;
                break;
            }
            ++i_;
        }
        push(Tok::QuotedIdent, start, static_cast<std::uint8_t>(style));
        return std::nullopt;
    }

    std::optional<TokenizeError> scan_dollar(std::size_t start) {
        // $1
        if (is_digit(at(1))) {
            ++i_;
            while (is_digit(at(0))) ++i_;
            push(Tok::Param, start);
            return std::nullopt;
        }
        // $tag$ ... $tag$
        if (d_.dollar_quotes) {
            std::size_t j = i_ + 1;
            while (j < s_.size() && s_[j] != '$' && is_word_char(j)) ++j;
            if (j < s_.size() && s_[j] == '$') {
                std::string_view delimiter = s_.substr(i_, j + 1 - i_);
                std::size_t close = s_.find(delimiter, j + 1);
                if (close == std::string_view::npos) {
                    return TokenizeError{"unterminated dollar-quoted string", static_cast<std::uint32_t>(start)};
                }
                i_ = close + delimiter.size();
                push(Tok::String, start, static_cast<std::uint8_t>(StringStyle::Dollar));
                return std::nullopt;
            }
        }
        // $name
        if (d_.dollar_params && i_ + 1 < s_.size() && is_word_start(i_ + 1)) {
            ++i_;
            while (i_ < s_.size() && is_word_char(i_) && s_[i_] != '$') ++i_;
            push(Tok::Param, start);
            return std::nullopt;
        }
        return TokenizeError{"unexpected character '$'", static_cast<std::uint32_t>(start)};
    }

    // digits with single underscores between them
    void scan_digits() {
        while (true) {
            if (is_digit(at(0))) {
                ++i_;
            } else if (at(0) == '_' && i_ > 0 && is_digit(static_cast<unsigned char>(s_[i_ - 1])) && is_digit(at(1))) {
                ++i_;
            } else {
                break;
            }
        }
    }

    std::optional<TokenizeError> scan_number(std::size_t start) {
        if (at(0) == '0' && (at(1) == 'x' || at(1) == 'X') && is_hex_digit(at(2))) {
            i_ += 2;
            while (is_hex_digit(at(0))) ++i_;
            push(Tok::Number, start);
            return std::nullopt;
        }
        if (at(0) == '0' && (at(1) == 'b' || at(1) == 'B') && (at(2) == '0' || at(2) == '1')) {
            i_ += 2;
            while (at(0) == '0' || at(0) == '1') ++i_;
            push(Tok::Number, start);
            return std::nullopt;
        }
        scan_digits();
        if (at(0) == '.' && at(1) != '.') {
            ++i_;
            scan_digits();
        }
        if ((at(0) == 'e' || at(0) == 'E') &&
            (is_digit(at(1)) || ((at(1) == '+' || at(1) == '-') && is_digit(at(2))))) {
            i_ += (is_digit(at(1)) ? 1 : 2);
            scan_digits();
        }
        push(Tok::Number, start);
        return std::nullopt;
    }

    std::optional<TokenizeError> scan_operator(std::size_t start) {
        unsigned char c = at(0);
        auto emit = [&](Tok kind, std::size_t length) {
            i_ += length;
            push(kind, start);
            return std::nullopt;
        };
        switch (c) {
            case '(': return emit(Tok::LParen, 1);
            case ')': return emit(Tok::RParen, 1);
            case '[': return emit(Tok::LBracket, 1);
            case ']': return emit(Tok::RBracket, 1);
            case '{': return emit(Tok::LBrace, 1);
            case '}': return emit(Tok::RBrace, 1);
            case ',': return emit(Tok::Comma, 1);
            case '.': return emit(Tok::Dot, 1);
            case ';': return emit(Tok::Semicolon, 1);
            case '+': return emit(Tok::Plus, 1);
            case '%': return emit(Tok::Percent, 1);
            case ':':
                if (at(1) == ':') return emit(Tok::DoubleColon, 2);
                if (at(1) == '=') return emit(Tok::ColonEquals, 2);
                return emit(Tok::Colon, 1);
            case '=':
                if (at(1) == '=') return emit(Tok::EqEq, 2);
                if (at(1) == '>') return emit(Tok::FatArrow, 2);
                return emit(Tok::Eq, 1);
            case '!':
                if (at(1) == '=') return emit(Tok::NotEq, 2);
                if (at(1) == '~') {
                    if (at(2) == '~') return at(3) == '*' ? emit(Tok::ExclTildeTildeStar, 4) : emit(Tok::ExclTildeTilde, 3);
                    return at(2) == '*' ? emit(Tok::ExclTildeStar, 3) : emit(Tok::ExclTilde, 2);
                }
                return emit(Tok::Excl, 1);
            case '<':
                if (at(1) == '=' && at(2) == '>') return emit(Tok::Spaceship, 3);
                if (at(1) == '-' && at(2) == '>') return emit(Tok::Distance, 3);
                if (at(1) == '=') return emit(Tok::LtEq, 2);
                if (at(1) == '>') return emit(Tok::LtGt, 2);
                if (at(1) == '<') return emit(Tok::ShiftLeft, 2);
                if (at(1) == '@') return emit(Tok::ArrowAt, 2);
                return emit(Tok::Lt, 1);
            case '>':
                if (at(1) == '=') return emit(Tok::GtEq, 2);
                if (at(1) == '>') return emit(Tok::ShiftRight, 2);
                return emit(Tok::Gt, 1);
            case '|':
                if (at(1) == '|') return at(2) == '/' ? emit(Tok::PipePipeSlash, 3) : emit(Tok::Concat, 2);
                if (at(1) == '/') return emit(Tok::PipeSlash, 2);
                return emit(Tok::Pipe, 1);
            case '&':
                if (at(1) == '&') return emit(Tok::AmpAmp, 2);
                return emit(Tok::Amp, 1);
            case '#':
                if (at(1) == '>') return at(2) == '>' ? emit(Tok::HashLongArrow, 3) : emit(Tok::HashArrow, 2);
                if (at(1) == '-') return emit(Tok::HashMinus, 2);
                return emit(Tok::Hash, 1);
            case '-':
                if (at(1) == '>') return at(2) == '>' ? emit(Tok::LongArrow, 3) : emit(Tok::Arrow, 2);
                return emit(Tok::Minus, 1);
            case '~':
                if (at(1) == '~') return at(2) == '*' ? emit(Tok::TildeTildeStar, 3) : emit(Tok::TildeTilde, 2);
                if (at(1) == '*') return emit(Tok::TildeStar, 2);
                return emit(Tok::Tilde, 1);
            case '^':
                if (at(1) == '@') return emit(Tok::CaretAt, 2);
                return emit(Tok::Caret, 1);
            case '*':
                if (at(1) == '*' && d_.double_star_power) return emit(Tok::DoubleStar, 2);
                return emit(Tok::Star, 1);
            case '/':
                if (at(1) == '/' && d_.int_division) return emit(Tok::DoubleSlash, 2);
                return emit(Tok::Slash, 1);
            case '@':
                if (at(1) == '>') return emit(Tok::AtArrow, 2);
                if (at(1) == '@') return emit(Tok::AtAt, 2);
                if (at(1) == '?') return emit(Tok::AtQuestion, 2);
                return emit(Tok::At, 1);
            default: break;
        }
        return TokenizeError{"unexpected character", static_cast<std::uint32_t>(start)};
    }
};

}  // namespace

std::expected<std::vector<Token>, TokenizeError> tokenize(std::string_view text, const Dialect& dialect) {
    return Lexer(text, dialect).run();
}

LineColumn line_column(std::string_view text, std::uint32_t pos) {
    LineColumn lc;
    std::size_t end = pos < text.size() ? pos : text.size();
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++lc.line;
            lc.column = 1;
        } else {
            ++lc.column;
        }
    }
    return lc;
}

}  // namespace sqlkit::detail
