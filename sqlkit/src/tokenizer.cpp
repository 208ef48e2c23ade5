/*
 * Splits SQL text into tokens under a Dialect's rules and refuses text the target database would
 * read another way. tokenize builds one Lexer. Its run first checks the whole text (length, NUL
 * bytes, UTF-8) and, for DuckDB, collects the offsets where DuckDB replaces Unicode blanks. It
 * then loops through skip_plain_blanks, quick paths for words and single punctuation,
 * skip_blanks_and_comments, and next_token, which dispatches to the scanners for strings,
 * identifiers, numbers, parameters and operators. Each scanner advances the shared position i_ and
 * appends a Token (offset, length, kind, sub byte, keyword) to out_; the first error ends the run.
 */
#include "tokenizer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "blanks.hpp"
#include "quoted_text.hpp"
#include "sqlkit/ast.hpp"

namespace sqlkit::detail {

namespace {

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Character classes of a byte inside a word: continues an ASCII word, may be part of a keyword (a
// letter or '_'), or starts a multi-byte character (checked apart).
constexpr std::uint8_t kContinuesWord = 1;
constexpr std::uint8_t kKeywordChar = 2;
constexpr std::uint8_t kHighByte = 4;

// Later assignments would overwrite earlier ones, but the three byte ranges do not overlap. Digits
// and '$' only continue a word and lack kKeywordChar, so a word holding one is never looked up as
// a keyword. A high byte lacks kContinuesWord, which stops scan_word's four-byte loop.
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

// What a byte between tokens starts: a blank, a word (ASCII letter or '_'), maybe a comment or
// another kind of blank ('-', '/', '#', '\v', a high byte), a token of its own, or something else.
constexpr std::uint8_t kStartsOther = 0;
constexpr std::uint8_t kBlank = 1;
constexpr std::uint8_t kStartsWord = 2;
constexpr std::uint8_t kMayStartComment = 3;
constexpr std::uint8_t kSinglePunct = 4;  // a token of its own whatever follows: ( ) { } , ;

// scan_punctuation emits the same tokens, and this table lets run emit them without the switch.
// kStartClass reads any entry other than Tok::Eof as a single-character token.
constexpr std::array<Tok, 256> kPunctTok = [] {
    std::array<Tok, 256> table{};
    table['('] = Tok::LParen;
    table[')'] = Tok::RParen;
    table['{'] = Tok::LBrace;
    table['}'] = Tok::RBrace;
    table[','] = Tok::Comma;
    table[';'] = Tok::Semicolon;
    return table;
}();

bool is_plain_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether a ClickHouse parameter's type text holds the word Identifier (any case), alone or inside another
// type: such a parameter stands for a name, not a value.
bool is_identifier_type(std::string_view type) {
    // Splits the type text into runs of letters, digits and '_', then compares each run with the
    // lowercase name after lowering its letters. Nullable(Identifier) matches on its second run;
    // Identifiers does not, because its length differs.
    constexpr std::string_view name = "identifier";
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
    for (std::size_t i = 0; i < type.size();) {
        if (!word(type[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < type.size() && word(type[end])) ++end;
        const std::string_view found = type.substr(i, end - i);
        if (found.size() == name.size() &&
            std::equal(found.begin(), found.end(), name.begin(), [&](char a, char b) { return lower(a) == b; }))
            return true;
        i = end;
    }
    return false;
}

// Checks run in order, so later classes win. A '#' or '-' is kMayStartComment even when it turns
// out to be an operator, and punctuation is applied last. Digits, quotes and most operator bytes
// stay kStartsOther and go to next_token.
constexpr std::array<std::uint8_t, 256> kStartClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') table[c] = kBlank;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') table[c] = kStartsWord;
        if (c == '-' || c == '/' || c == '#' || c == '\v' || c >= 0x80) table[c] = kMayStartComment;
        if (kPunctTok[c] != Tok::Eof) table[c] = kSinglePunct;
    }
    return table;
}();

// Length of a valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // The lead byte gives the length and its payload bits, and each following byte must be
    // 10xxxxxx and adds six bits. C3 A9 gives U+00E9 and length 2. A lone continuation byte, a
    // lead of F8 or above, or a sequence cut off by the end of s gives 0.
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
        // For example, C0 80 decodes to 0 in two bytes and is refused here, so an encoded NUL
        // cannot pass the NUL check in run.
        return 0;
    }
    return n;
}

// What a scan for invalid UTF-8 found.
struct Utf8Scan {
    // Stays npos when the whole text is valid.
    std::size_t invalid = std::string_view::npos;  // offset of the first invalid byte
    // Set when any character of two or more bytes was seen. run computes DuckDB's replaced blanks
    // only then.
    bool non_ascii = false;
};

Utf8Scan scan_utf8(std::string_view s) {
    Utf8Scan scan;
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII fast path, eight bytes at a time.
        while (i + 8 <= s.size()) {
            // Eight bytes are read with memcpy, which needs no alignment. Any byte with its top
            // bit set makes the mask nonzero and sends that stretch to utf8_length one character
            // at a time; the fast path resumes after it.
            std::uint64_t chunk;
            std::memcpy(&chunk, s.data() + i, 8);
            if ((chunk & 0x8080808080808080ull) != 0) break;
            i += 8;
        }
        if (i >= s.size()) break;
        std::size_t n = utf8_length(s, i);
        if (n == 0) {
            scan.invalid = i;
            return scan;
        }
        scan.non_ascii = scan.non_ascii || n > 1;
        i += n;
    }
    return scan;
}

// The operator token an operator text stands for, or Eof.
Tok operator_token(std::string_view op) {
    // Single characters go through the switch and skip the table scan.
    if (op.size() == 1) {
        switch (op[0]) {
            case '+': return Tok::Plus;
            case '-': return Tok::Minus;
            case '*': return Tok::Star;
            case '/': return Tok::Slash;
            case '%': return Tok::Percent;
            case '^': return Tok::Caret;
            case '=': return Tok::Eq;
            case '<': return Tok::Lt;
            case '>': return Tok::Gt;
            case '&': return Tok::Amp;
            case '|': return Tok::Pipe;
            case '#': return Tok::Hash;
            case '~': return Tok::Tilde;
            case '@': return Tok::At;
            default: return Tok::Eof;
        }
    }
    struct Entry {
        std::string_view text;
        Tok kind;
    };
    // Searched in order for longer spellings. A spelling missing here yields Eof, which emit
    // reports as an unknown operator.
    static constexpr Entry kOperators[] = {
        {"+", Tok::Plus},
        {"-", Tok::Minus},
        {"*", Tok::Star},
        {"/", Tok::Slash},
        {"%", Tok::Percent},
        {"^", Tok::Caret},
        {"=", Tok::Eq},
        {"==", Tok::EqEq},
        {"!=", Tok::NotEq},
        {"<>", Tok::LtGt},
        {"<", Tok::Lt},
        {"<=", Tok::LtEq},
        {">", Tok::Gt},
        {">=", Tok::GtEq},
        {"<=>", Tok::Spaceship},
        {"=>", Tok::FatArrow},
        {"||", Tok::Concat},
        {"//", Tok::DoubleSlash},
        {"**", Tok::DoubleStar},
        {"&", Tok::Amp},
        {"|", Tok::Pipe},
        {"#", Tok::Hash},
        {"~", Tok::Tilde},
        {"<<", Tok::ShiftLeft},
        {">>", Tok::ShiftRight},
        {"->", Tok::Arrow},
        {"->>", Tok::LongArrow},
        {"#>", Tok::HashArrow},
        {"#>>", Tok::HashLongArrow},
        {"#-", Tok::HashMinus},
        {"@>", Tok::AtArrow},
        {"<@", Tok::ArrowAt},
        {"&&", Tok::AmpAmp},
        {"@@", Tok::AtAt},
        {"@?", Tok::AtQuestion},
        {"@", Tok::At},
        {"?|", Tok::QuestionPipe},
        {"?&", Tok::QuestionAmp},
        {"~*", Tok::TildeStar},
        {"!~", Tok::ExclTilde},
        {"!~*", Tok::ExclTildeStar},
        {"~~", Tok::TildeTilde},
        {"~~*", Tok::TildeTildeStar},
        {"!~~", Tok::ExclTildeTilde},
        {"!~~*", Tok::ExclTildeTildeStar},
        {"^@", Tok::CaretAt},
        {"<->", Tok::Distance},
        {"|/", Tok::PipeSlash},
        {"||/", Tok::PipePipeSlash},
    };
    for (const Entry& e : kOperators) {
        if (e.text == op) return e.kind;
    }
    return Tok::Eof;
}

// The operators a dialect without operator runs knows (SQLite and ClickHouse lex a fixed set).
bool fixed_operator_allowed(Tok kind, const Dialect& d) {
    // Used by scan_fixed_operator: a spelling it matched but the dialect lacks becomes Eof and is
    // refused. Dialects other than SQLite and ClickHouse accept every spelling.
    switch (d.kind) {
        case DialectKind::Sqlite:
            switch (kind) {
                case Tok::Plus: case Tok::Minus: case Tok::Star: case Tok::Slash: case Tok::Percent:
                case Tok::Eq: case Tok::EqEq: case Tok::NotEq: case Tok::LtGt: case Tok::Lt: case Tok::LtEq:
                case Tok::Gt: case Tok::GtEq: case Tok::Concat: case Tok::Amp: case Tok::Pipe: case Tok::Tilde:
                case Tok::ShiftLeft: case Tok::ShiftRight: case Tok::Arrow: case Tok::LongArrow: return true;
                default: return false;
            }
        case DialectKind::ClickHouse:
            switch (kind) {
                case Tok::Plus: case Tok::Minus: case Tok::Star: case Tok::Slash: case Tok::Percent:
                case Tok::Eq: case Tok::EqEq: case Tok::NotEq: case Tok::LtGt: case Tok::Lt: case Tok::LtEq:
                case Tok::Gt: case Tok::GtEq: case Tok::Concat: case Tok::Arrow: return true;
                default: return false;
            }
        default: return true;
    }
}

// Holds the whole state of one tokenization. tokenize calls run once on a fresh Lexer, and i_ and
// out_ are never reset. replaced_ points into this object's replaced_offsets_, so it is valid only
// while the Lexer lives.
class Lexer {
public:
    Lexer(std::string_view text, const Dialect& dialect) : s_(text), d_(dialect) {}

    std::expected<std::vector<Token>, TokenizeError> run() {
        // Token offsets and lengths are 32-bit, so longer text is refused before any offset could
        // wrap.
        if (s_.size() >= 0xFFFFFFF0u) return fail("query text too long", 0);
        // A NUL ends the text for some databases and is invalid for others.
        if (const void* nul = std::memchr(s_.data(), '\0', s_.size())) {
            return fail("NUL character in query", static_cast<const char*>(nul) - s_.data());
        }
        // Validity is checked once over the whole text before any token is read, so an invalid
        // byte is reported even inside a comment or string.
        Utf8Scan utf8 = scan_utf8(s_);
        if (utf8.invalid != std::string_view::npos) return fail("Invalid UTF-8 in query", utf8.invalid);
        // The replaced offsets are computed only when the text has non-ASCII characters.
        // replaced_.offsets stays null when there are none, which keeps the memchr path in
        // scan_quoted_body and the quick null checks in ReplacedBlanks.
        if (utf8.non_ascii && d_.unicode_blanks == UnicodeBlanks::DuckDb) {
            replaced_offsets_ = duckdb_replaced_blanks(s_);
            if (!replaced_offsets_.empty()) replaced_.offsets = &replaced_offsets_;
        }
        // Assumes about one token per four bytes, plus a few for short text. out_ grows past this
        // when needed.
        out_.reserve(s_.size() / 4 + 8);
        const std::size_t n = s_.size();
        const char* data = s_.data();
        while (true) {
            skip_plain_blanks();
            if (i_ >= n) break;
            auto c = static_cast<unsigned char>(data[i_]);
            // Start classes pick quick paths for the most common tokens. Everything else goes on
            // to next_token.
            std::uint8_t cls = kStartClass[c];
            if (cls == kStartsWord) {
                // The common case: a word that is no string prefix (E'..', N'..', X'..', B'..', U&'..').
                if (i_ + 1 >= n || (data[i_ + 1] != '\'' && data[i_ + 1] != '&')) {
                    if (auto err = scan_word()) return std::unexpected(*err);
                    continue;
                }
            } else if (cls == kSinglePunct && !(c == '{' && d_.clickhouse_extensions)) {
                ++i_;
                push(kPunctTok[c], i_ - 1);
                continue;
            } else if (cls == kMayStartComment) {
                // '-', '/', '#', '\v' and high bytes may start a comment or blank, or may be a
                // token after all. In that case skip_blanks_and_comments returns without moving,
                // and next_token reads the byte.
                if (auto err = skip_blanks_and_comments()) return std::unexpected(*err);
                // A comment or blank may run to the end of the text.
                if (i_ >= n) break;
            }
            if (auto err = next_token()) return std::unexpected(*err);
        }
        // The Eof token sits at the end offset with length 0, so every successful result ends with
        // it.
        out_.push_back(Token{static_cast<std::uint32_t>(s_.size()), 0, Tok::Eof, 0, Kw::None});
        return std::move(out_);
    }

private:
    std::string_view s_;
    const Dialect& d_;
    std::size_t i_ = 0;
    std::vector<Token> out_;
    std::vector<std::uint32_t> replaced_offsets_;
    ReplacedBlanks replaced_;

    // fail wraps the error for run's return type. error gives the plain value that the scanners
    // return in an optional.
    static std::unexpected<TokenizeError> fail(std::string_view message, std::size_t pos) {
        return std::unexpected(TokenizeError{message, static_cast<std::uint32_t>(pos)});
    }
    static TokenizeError error(std::string_view message, std::size_t pos) {
        return TokenizeError{message, static_cast<std::uint32_t>(pos)};
    }

    // Lookahead past the end reads 0. run refuses NUL bytes, so 0 never equals a real byte, and
    // callers need no separate bounds check.
    unsigned char at(std::size_t k) const {
        return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : 0;
    }
    unsigned char byte(std::size_t pos) const { return pos < s_.size() ? static_cast<unsigned char>(s_[pos]) : 0; }

    // The length is i_ minus start, so callers advance i_ past the token before pushing.
    void push(Tok kind, std::size_t start, std::uint8_t sub = 0, Kw kw = Kw::None) {
        out_.push_back(Token{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(i_ - start), kind, sub, kw});
    }

    // The token of `length` bytes at `start`; Eof stands for an operator the dialect does not have.
    std::optional<TokenizeError> emit(Tok kind, std::size_t start, std::size_t length, std::uint8_t sub = 0) {
        if (kind == Tok::Eof) return error("unknown operator", start);
        i_ = start + length;
        push(kind, start, sub);
        return std::nullopt;
    }

    // ---- blanks and comments ----------------------------------------------------------------------

    // Spaces, tabs and line breaks: the blanks between most tokens. Comments and other blanks are
    // left to skip_blanks_and_comments.
    void skip_plain_blanks() {
        const std::size_t n = s_.size();
        const char* data = s_.data();
        std::size_t i = i_;
        // The outer loop takes one blank of any plain kind, and the inner loop then jumps over
        // runs of spaces eight bytes at a time.
        while (i < n && kStartClass[static_cast<unsigned char>(data[i])] == kBlank) {
            ++i;
            // Indentation: the first byte that is no space among the next eight.
            while (i + 8 <= n) {
                std::uint64_t chunk;
                std::memcpy(&chunk, data + i, 8);
                // XOR with eight spaces zeroes each space byte. On little-endian hosts, the
                // trailing zero bits divided by 8 count the spaces before the first other byte: "
                // x...." has at least 24 trailing zeros and advances 3. On other hosts the loop
                // breaks without advancing, and the outer loop goes byte by byte.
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

    std::optional<TokenizeError> skip_blanks_and_comments() {
        const std::size_t n = s_.size();
        while (i_ < n) {
            auto c = static_cast<unsigned char>(s_[i_]);
            // '\v' is a blank only where the dialect says so. Elsewhere it falls to next_token,
            // where no scanner accepts it.
            if (is_plain_blank(c) || (c == '\v' && d_.vertical_tab_blank)) {
                ++i_;
                skip_plain_blanks();
            } else if (c == '-' && at(1) == '-') {
                if (auto err = skip_line()) return err;
            } else if (c == '/' && at(1) == '/' && d_.double_slash_comments) {
                if (auto err = skip_line()) return err;
            } else if (c == '#' && d_.hash_comments && (at(1) == ' ' || at(1) == '!')) {
                if (auto err = skip_line()) return err;
            } else if (c == '/' && at(1) == '*') {
                if (auto err = skip_block_comment()) return err;
            } else if (c >= 0x80) {
                std::size_t length = blank_length_at(i_);
                if (length == 0) {
                    if (d_.unicode_blanks == UnicodeBlanks::Refuse && unicode_blank_length(s_, i_) != 0) {
                        return error("Unicode blank character outside quotes", i_);
                    }
                    return std::nullopt;
                }
                i_ += length;
            } else {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // The length of a non-ASCII blank at pos, where a token could start, that the dialect reads as a
    // blank, or 0.
    std::size_t blank_length_at(std::size_t pos) const {
        // In LeadingBom mode, only a byte order mark counts. Otherwise only positions DuckDB
        // replaces count, and those exist only when run collected them.
        if (d_.unicode_blanks == UnicodeBlanks::LeadingBom) return byte_order_mark_at(s_, pos) ? 3 : 0;
        return replaced_.contains(pos) ? duckdb_blank_length(s_, pos) : 0;
    }

    // A -- comment up to the line break.
    std::optional<TokenizeError> skip_line() {
        const std::size_t n = s_.size();
        // The line break itself is not consumed; the blank loop after the comment takes it.
        while (i_ < n && s_[i_] != '\n') {
            if (s_[i_] == '\r') {
                // With Yes, a carriage return ends the comment. With Refuse, a CR is allowed only
                // as part of CRLF. Any other setting keeps the CR inside the comment.
                if (d_.cr_ends_line_comment == LexRule::Yes) return std::nullopt;
                if (d_.cr_ends_line_comment == LexRule::Refuse && at(1) != '\n') {
                    return error("carriage return inside a -- comment", i_);
                }
            }
            ++i_;
        }
        return std::nullopt;
    }

    std::optional<TokenizeError> skip_block_comment() {
        std::size_t start = i_;
        i_ += 2;
        int depth = 1;
        while (i_ < s_.size()) {
            if (at(0) == '*' && at(1) == '/') {
                i_ += 2;
                if (--depth == 0) return std::nullopt;
            } else if (at(0) == '/' && at(1) == '*') {
                if (d_.nested_comments == LexRule::Refuse) return error("comment opened inside a comment", i_);
                i_ += 2;
                if (d_.nested_comments == LexRule::Yes) ++depth;
            } else {
                ++i_;
            }
        }
        // Reported at the comment's start, not at the end of the text.
        return error("unterminated comment", start);
    }

    // ---- words ------------------------------------------------------------------------------------

    // Whether the non-ASCII character at pos continues (or starts) a word; an error where the dialect
    // would read it otherwise than as a word character.
    std::expected<bool, TokenizeError> high_char_in_word(std::size_t pos) const {
        // In ascii_words dialects, any non-ASCII byte ends a word.
        if (d_.ascii_words) return false;
        switch (d_.unicode_blanks) {
            case UnicodeBlanks::WordChars:
            case UnicodeBlanks::LeadingBom: return true;  // a mark where a word would start is skipped before
            case UnicodeBlanks::DuckDb:
                // A replaced blank ends the word the way a plain blank would. Any other blank that
                // DuckDB knows is refused inside a word.
                if (replaced_.contains(pos)) return false;
                if (duckdb_blank_length(s_, pos) != 0) {
                    return std::unexpected(error("Unicode blank character inside a word", pos));
                }
                return true;
            case UnicodeBlanks::Refuse:
                if (unicode_blank_length(s_, pos) != 0) {
                    return std::unexpected(error("Unicode blank character outside quotes", pos));
                }
                return true;
        }
        return true;
    }

    bool is_word_start(std::size_t pos) const {
        auto c = byte(pos);
        if (is_ascii_alpha(c) || c == '_') return true;
        if (c < 0x80 || d_.ascii_words) return false;
        auto word = high_char_in_word(pos);
        // When high_char_in_word fails, this still answers true, so scan_word runs and returns the
        // error at the same position.
        return !word || *word;  // an error is reported by scan_word
    }

    // A word starting at i_. `keyword_bits` says whether its first character may begin a keyword (ASCII
    // letters and '_' only); the word is looked up as a keyword while every character may.
    std::optional<TokenizeError> scan_word(std::uint8_t keyword_bits = kKeywordChar) {
        const std::size_t n = s_.size();
        const char* data = s_.data();
        const std::size_t start = i_;
        // A non-ASCII first character is checked on its own, because the loops below start at
        // start + 1.
        if (byte(start) >= 0x80) {
            auto word = high_char_in_word(start);
            if (!word) return word.error();
        }
        std::size_t i = start + 1;
        // Four bytes at a time while all four continue the word (names are long: ss_sold_date_sk).
        while (i + 4 <= n) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(data + i);
            // ANDing the four classes keeps a bit only if every byte has it. The loop therefore
            // runs while all four continue the word, and it clears kKeywordChar once any of them
            // is a digit or '$'.
            std::uint8_t all = kWordClass[bytes[0]] & kWordClass[bytes[1]] & kWordClass[bytes[2]] & kWordClass[bytes[3]];
            if ((all & kContinuesWord) == 0) break;
            keyword_bits &= all;
            i += 4;
        }
        while (i < n) {
            std::uint8_t cls = kWordClass[static_cast<unsigned char>(data[i])];
            if (cls & kContinuesWord) {
                keyword_bits &= cls;
            } else if (cls & kHighByte) {
                auto word = high_char_in_word(i);
                if (!word) return word.error();
                if (!*word) break;
                // A word with a non-ASCII character is never a keyword.
                keyword_bits = 0;
            } else {
                break;
            }
            ++i;
        }
        i_ = i;
        // Example: select keeps kKeywordChar and is looked up, while sales2 lost it at the 2 and
        // gets Kw::None without a lookup.
        push(Tok::Word, start, 0, keyword_bits ? lookup_keyword(s_.substr(start, i - start)) : Kw::None);
        return std::nullopt;
    }

    // The previous token ends right here and could be followed by .field (a word, quote or bracket).
    bool previous_allows_member() const {
        if (out_.empty()) return false;
        const Token& t = out_.back();
        // Only a token that ends exactly here qualifies. t.5 reads as a name, a dot and 5, while
        // in t .5, with a blank, .5 is read as a number.
        if (t.pos + t.len != i_) return false;
        // ClickHouse reads t.1.2 as two tuple accesses.
        return t.kind == Tok::Word || t.kind == Tok::QuotedIdent || t.kind == Tok::RParen ||
               t.kind == Tok::RBracket || t.kind == Tok::Param || (t.kind == Tok::Number && d_.clickhouse_extensions);
    }

    // ---- tokens -----------------------------------------------------------------------------------

    std::optional<TokenizeError> next_token() {
        std::size_t start = i_;
        unsigned char c = at(0);

        // A single quote opens a plain string in every dialect.
        if (c == '\'') return scan_string(start, StringStyle::Single, 0);
        if (is_word_start(i_)) {
            // A letter before a quote is a string prefix only for styles the dialect has.
            // Otherwise the letter is read as a one-letter word, and the quote then starts a
            // separate string.
            if (at(1) == '\'') {
                switch (c) {
                    case 'E':
                    case 'e':
                        if (d_.escape_strings) return scan_string(start, StringStyle::Escape, 1);
                        break;
                    case 'N':
                    case 'n':
                        if (d_.national_strings) return scan_string(start, StringStyle::National, 1);
                        break;
                    case 'X':
                    case 'x': return scan_string(start, StringStyle::Hex, 1);
                    case 'B':
                    case 'b':
                        if (d_.bit_strings) return scan_string(start, StringStyle::Bit, 1);
                        break;
                    default: break;
                }
            }
            // For U& before ' or ": Refuse refuses both, Yes takes only the string form, and any
            // other setting reads U as a word.
            if ((c == 'U' || c == 'u') && at(1) == '&' && (at(2) == '\'' || at(2) == '"')) {
                if (d_.unicode_strings == LexRule::Refuse || (d_.unicode_strings == LexRule::Yes && at(2) == '"')) {
                    return error("Unicode escape strings and identifiers (U&) are not supported", start);
                }
                if (d_.unicode_strings == LexRule::Yes) return scan_string(start, StringStyle::Unicode, 2);
            }
            // Passes along whether the first byte may begin a keyword; a non-ASCII first byte has
            // no kKeywordChar.
            return scan_word(kWordClass[c] & kKeywordChar);
        }
        // A leading dot starts a number such as .5 only when it cannot be member access on the
        // previous token.
        if (is_digit(c) || (c == '.' && is_digit(at(1)) && !previous_allows_member())) return scan_number(start);
        if (c == '"') return scan_quoted_ident(start, QuoteStyle::Double);
        if (c == '`' && d_.backtick_quotes) return scan_quoted_ident(start, QuoteStyle::Backtick);
        if (c == '[' && d_.bracket_quotes) return scan_quoted_ident(start, QuoteStyle::Bracket);
        if (c == '$') return scan_dollar(start);
        // Where '?' is not an operator, it is a parameter, either bare or numbered as ?1.
        if (c == '?' && !d_.hash_operators) {
            ++i_;
            while (is_digit(at(0))) ++i_;
            push(Tok::Param, start);
            return std::nullopt;
        }
        if (c == '{' && d_.clickhouse_extensions) {
            if (auto parameter = clickhouse_parameter(start)) {
                // The type text runs from just after the colon up to, but not including, the
                // closing brace.
                if (is_identifier_type(s_.substr(parameter->type_start, parameter->end - 1 - parameter->type_start)))
                    return error("a ClickHouse parameter of type Identifier, which names a table or column at run time", start);
                i_ = parameter->end;
                push(Tok::Param, start);
                return std::nullopt;
            }
        }
        // For @name, the name continues over word bytes and over non-ASCII word characters.
        if (c == '@' && d_.at_params && i_ + 1 < s_.size() && is_word_start(i_ + 1)) {
            ++i_;
            while (i_ < s_.size() && ((kWordClass[at(0)] & kContinuesWord) != 0 || (at(0) >= 0x80 && is_word_start(i_)))) ++i_;
            push(Tok::Param, start);
            return std::nullopt;
        }
        return scan_punctuation(start);
    }

    // ClickHouse's query parameter {name:Type} at `start`: a name, a colon and a type, with plain blanks
    // between. The type is words, numbers, single-quoted strings, blanks and `,=-.` in balanced parentheses.
    // None where the text has not that shape (the brace is then read as punctuation).
    struct BracedParameter {
        std::size_t type_start = 0;
        std::size_t end = 0;  // past the closing brace
    };
    // Example: {id : UInt32} parses. {x:} has no type word, so it gives none. Inside a quoted type
    // argument, a backslash skips the next byte. An unclosed quote, a stray ')' or a '(' still
    // open at the brace also gives none.
    std::optional<BracedParameter> clickhouse_parameter(std::size_t start) const {
        const std::size_t n = s_.size();
        std::size_t j = start + 1;
        auto blanks = [&] {
            while (j < n && is_plain_blank(byte(j))) ++j;
        };
        auto word_char = [&](std::size_t pos) { return is_ascii_alpha(byte(pos)) || is_digit(byte(pos)) || byte(pos) == '_'; };
        blanks();
        if (j >= n || !(is_ascii_alpha(byte(j)) || byte(j) == '_')) return std::nullopt;
        while (j < n && word_char(j)) ++j;
        blanks();
        // A '::' after the name is a cast, not a parameter.
        if (j >= n || s_[j] != ':' || (j + 1 < n && s_[j + 1] == ':')) return std::nullopt;
        const std::size_t type_start = ++j;
        int depth = 0;
        bool typed = false;
        while (j < n) {
            const char ch = s_[j];
            if (ch == '\'') {
                for (++j; j < n && s_[j] != '\''; ++j)
                    if (s_[j] == '\\') ++j;
                if (j >= n) return std::nullopt;
            } else if (ch == '(') {
                ++depth;
            } else if (ch == ')') {
                if (--depth < 0) return std::nullopt;
            } else if (ch == '}') {
                if (depth != 0 || !typed) return std::nullopt;
                return BracedParameter{type_start, j + 1};
            } else if (word_char(j)) {
                typed = true;
            } else if (!is_plain_blank(byte(j)) && ch != ',' && ch != '=' && ch != '-' && ch != '.') {
                return std::nullopt;
            }
            ++j;
        }
        return std::nullopt;
    }

    std::optional<TokenizeError> scan_string(std::size_t start, StringStyle style, std::size_t prefix) {
        QuoteRules rules = string_rules(style, d_);
        QuotedEnd end;
        if (auto err = scan_quoted_body(s_, start + prefix + 1, rules, replaced_, end)) {
            // The generic message from scan_quoted_body is renamed for strings, and an error at
            // the end of the text is reported at the token's start.
            return error(err->message == "unterminated quoted text" ? "unterminated string literal" : err->message,
                         err->pos == s_.size() ? start : err->pos);
        }
        i_ = end.end;
        // Hex and bit digits are checked on the value. It is decoded when needs_decoding is set
        // (for example, across continued segments); otherwise it is the bytes between the quotes.
        // For X'0A' at offset 0, the prefix is 1, i_ ends at 5, and the body is the two bytes from
        // offset 2.
        if (style == StringStyle::Hex || style == StringStyle::Bit) {
            std::string digits = end.needs_decoding ? decode_quoted(s_.substr(start + prefix, i_ - start - prefix), rules)
                                                    : std::string(s_.substr(start + prefix + 1, i_ - start - prefix - 2));
            for (char d : digits) {
                bool ok = style == StringStyle::Hex ? is_hex_digit(static_cast<unsigned char>(d)) : (d == '0' || d == '1');
                if (!ok) {
                    return error(style == StringStyle::Hex ? "invalid hexadecimal string literal"
                                                           : "invalid bit string literal",
                                 start);
                }
            }
        }
        std::uint8_t flags = end.needs_decoding ? kStringNeedsDecoding : 0;
        // The sub byte holds the style plus the flag telling the parser that the value must be
        // decoded.
        push(Tok::String, start, static_cast<std::uint8_t>(static_cast<std::uint8_t>(style) | flags));
        return std::nullopt;
    }

    std::optional<TokenizeError> scan_quoted_ident(std::size_t start, QuoteStyle style) {
        QuoteRules rules = identifier_rules(style, d_);
        QuotedEnd end;
        if (auto err = scan_quoted_body(s_, start + 1, rules, replaced_, end)) {
            return error(err->message == "unterminated quoted text" ? "unterminated quoted identifier" : err->message,
                         err->pos == s_.size() ? start : err->pos);
        }
        i_ = end.end;
        // start + 2 means the token is just its two quotes, as in "".
        if (i_ == start + 2) return error("zero-length quoted identifier", start);
        push(Tok::QuotedIdent, start, static_cast<std::uint8_t>(style));
        return std::nullopt;
    }

    // A character of a dollar-quote tag: an ASCII letter, digit or '_', or a non-ASCII character that
    // is not a blank.
    bool is_tag_char(std::size_t pos) const {
        auto c = byte(pos);
        // A non-ASCII byte belongs to a tag unless the dialect keeps words ASCII or DuckDB
        // replaces a blank there.
        if (c >= 0x80) return !d_.ascii_words && !replaced_.contains(pos);
        return is_ascii_alpha(c) || is_digit(c) || c == '_';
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
            // The tag may be empty, which gives $$ as the delimiter. The body runs to the next
            // occurrence of the full delimiter and has no escapes.
            std::size_t j = i_ + 1;
            while (j < s_.size() && is_tag_char(j)) ++j;
            if (j < s_.size() && s_[j] == '$') {
                std::string_view delimiter = s_.substr(i_, j + 1 - i_);
                std::size_t close = s_.find(delimiter, j + 1);
                if (close == std::string_view::npos) {
                    return error("unterminated dollar-quoted string", start);
                }
                // The body is not scanned byte by byte, so it is checked for DuckDB's replaced
                // blanks as a whole range.
                if (replaced_.any_in(j + 1, close)) {
                    return error("a Unicode blank inside quotes that DuckDB would replace", start);
                }
                i_ = close + delimiter.size();
                push(Tok::String, start, static_cast<std::uint8_t>(StringStyle::Dollar));
                return std::nullopt;
            }
        }
        // $name
        if (d_.dollar_params && i_ + 1 < s_.size() && is_word_start(i_ + 1)) {
            ++i_;
            while (i_ < s_.size() && s_[i_] != '$' && is_tag_char(i_)) ++i_;
            push(Tok::Param, start);
            return std::nullopt;
        }
        return error("unexpected character '$'", start);
    }

    // ---- numbers ----------------------------------------------------------------------------------

    // Digits, with single underscores between them where the dialect allows.
    void scan_digits() {
        while (true) {
            if (is_digit(at(0))) {
                ++i_;
            } else if (d_.digit_separators && at(0) == '_' && i_ > 0 && is_digit(byte(i_ - 1)) && is_digit(at(1))) {
                ++i_;
            } else {
                break;
            }
        }
    }

    std::optional<TokenizeError> scan_number(std::size_t start) {
        // Decided before scanning: whether this number directly follows a dot token with no gap.
        bool after_dot = !out_.empty() && out_.back().kind == Tok::Dot && out_.back().pos + 1 == i_;
        if (d_.hex_numbers && at(0) == '0' && (at(1) == 'x' || at(1) == 'X') && is_hex_digit(at(2))) {
            i_ += 2;
            while (is_hex_digit(at(0))) ++i_;
        } else if (d_.binary_numbers && at(0) == '0' && (at(1) == 'b' || at(1) == 'B') && (at(2) == '0' || at(2) == '1')) {
            i_ += 2;
            while (at(0) == '0' || at(0) == '1') ++i_;
        } else {
            scan_digits();
            // ClickHouse reads t.1.2 as two tuple accesses: after a dot, a number is a whole number.
            bool whole_only = after_dot && d_.clickhouse_extensions;
            // A second dot is left alone, so 1..2 reads as the number 1 followed by dot tokens.
            if (!whole_only && at(0) == '.' && at(1) != '.') {
                ++i_;
                scan_digits();
            }
            // An exponent needs a digit, with an optional sign before it. 1e5 and 1e-5 take one;
            // 1e and 1e+ leave the e, which the check below refuses.
            if ((at(0) == 'e' || at(0) == 'E') &&
                (is_digit(at(1)) || ((at(1) == '+' || at(1) == '-') && is_digit(at(2))))) {
                i_ += (is_digit(at(1)) ? 1 : 2);
                scan_digits();
            }
        }
        // 123abc: DuckDB reads a number and a word; other databases refuse it or read one name. A number
        // followed by an e that starts no exponent (123e, 1e+) DuckDB reads as a decimal, not as the
        // number written: refused everywhere.
        unsigned char next = at(0);
        if (next == 'e' || next == 'E') return error("trailing junk after numeric literal", start);
        // Without number_then_word, a letter, digit, '_', '$' or non-ASCII byte right after the
        // number is refused. With it, 123abc becomes a number followed by a word.
        if (!d_.number_then_word && (is_ascii_alpha(next) || is_digit(next) || next == '_' || next == '$' || next >= 0x80)) {
            return error("trailing junk after numeric literal", start);
        }
        push(Tok::Number, start);
        return std::nullopt;
    }

    // ---- punctuation and operators ------------------------------------------------------------------

    std::optional<TokenizeError> scan_punctuation(std::size_t start) {
        auto emit = [&](Tok kind, std::size_t length) { return this->emit(kind, start, length); };
        switch (at(0)) {
            case '(': return emit(Tok::LParen, 1);
            case ')': return emit(Tok::RParen, 1);
            case '[': return emit(Tok::LBracket, 1);
            case ']': return emit(Tok::RBracket, 1);
            case '{': return emit(Tok::LBrace, 1);
            case '}': return emit(Tok::RBrace, 1);
            case ',': return emit(Tok::Comma, 1);
            case '.': return emit(Tok::Dot, 1);
            case ';': return emit(Tok::Semicolon, 1);
            case ':':
                // '::' is a cast and ':=' an assignment; a lone ':' is its own token.
                if (at(1) == ':') return emit(Tok::DoubleColon, 2);
                if (at(1) == '=') return emit(Tok::ColonEquals, 2);
                return emit(Tok::Colon, 1);
            default: break;
        }
        // Dialects with operator runs read a maximal run; the others match a fixed list of
        // spellings.
        return d_.operator_runs ? scan_operator_run(start) : scan_fixed_operator(start);
    }

    bool is_operator_char(unsigned char c) const {
        switch (c) {
            case '~': case '!': case '@': case '^': case '&': case '|': case '`': case '+': case '-': case '*':
            case '/': case '%': case '<': case '>': case '=': return true;
            // '#' and '?' join operators only in dialects with hash operators. Elsewhere '#' may
            // open a comment and '?' is a parameter.
            case '#': case '?': return d_.hash_operators;
            default: return false;
        }
    }

    // PostgreSQL and DuckDB read the longest run of operator characters, cut at a comment start, without
    // trailing + or - unless the run holds a character no SQL operator has; a few spellings have tokens
    // of their own (=> <= >= <> != and, in DuckDB, -> ->> ** //). What remains is a generic operator,
    // which binds at one level whatever its spelling; its token says so.
    std::optional<TokenizeError> scan_operator_run(std::size_t start) {
        std::size_t run = 0;
        while (is_operator_char(at(run))) ++run;
        // run is 0 when the byte is not an operator character at all.
        if (run == 0) return error("unexpected character", start);
        std::string_view text = s_.substr(start, run);

        auto emit = [&](Tok kind, std::size_t length, std::uint8_t sub) { return this->emit(kind, start, length, sub); };
        constexpr std::string_view kSelf = "+-*/%^<>=";
        if (run == 1) {
            // The common case: one character, a token of its own or a generic operator.
            if (kSelf.find(text[0]) != std::string_view::npos) return emit(operator_token(text), 1, 0);
            if (text[0] == '?') return emit(Tok::Param, 1, 0);
            Tok kind = operator_token(text);
            return emit(kind, 1, kGenericOperator);
        }
        // Spellings with rules of their own win where they match the whole run.
        static constexpr std::string_view kDuckDbSpecials[] = {"->>", "->", "**", "//"};
        static constexpr std::string_view kSpecials[] = {"=>", "<=", ">=", "<>", "!="};
        if (d_.kind == DialectKind::DuckDb) {
            for (std::string_view special : kDuckDbSpecials) {
                // In DuckDB these four spellings keep their own tokens, but only when they make up
                // the whole run.
                if (run <= special.size() && text == special) return emit(operator_token(special), run, 0);
            }
        }
        for (std::string_view special : kSpecials) {
            if (text == special) return emit(operator_token(special), run, 0);
        }

        std::size_t length = run;
        // A run is cut where a comment opens. Trailing + and - are then dropped while the rest
        // holds none of ~!@#^&|`?%. Example: *- becomes * followed by a separate -, while @- stays
        // whole.
        std::size_t comment = std::min(text.find("/*"), text.find("--"));
        if (comment != std::string_view::npos) length = comment;
        while (length > 1 && (text[length - 1] == '+' || text[length - 1] == '-')) {
            if (text.substr(0, length - 1).find_first_of("~!@#^&|`?%") != std::string_view::npos) break;
            --length;
        }
        std::string_view op = text.substr(0, length);
        // After cutting, the shorter spelling may be a single-character operator, or a special
        // such as <= (from <=-). Those take their own tokens.
        if (length < run) {
            if (length == 1 && kSelf.find(op[0]) != std::string_view::npos) return emit(operator_token(op), 1, 0);
            for (std::string_view special : kSpecials) {
                if (op == special) return emit(operator_token(op), 2, 0);
            }
        }
        if (op == "?") return emit(Tok::Param, 1, 0);  // a parameter where it stands alone
        Tok kind = operator_token(op);
        // DuckDB reads a generic -> as a function of that name, not as its lambda arrow.
        if (kind == Tok::Arrow && d_.kind == DialectKind::DuckDb) kind = Tok::Eof;
        // ** and // are refused where the dialect has no power or integer-division operator.
        if ((kind == Tok::DoubleStar && !d_.double_star_power) || (kind == Tok::DoubleSlash && !d_.int_division)) {
            kind = Tok::Eof;
        }
        // A spelling with no token, or one turned to Eof above, is an unknown operator.
        if (kind == Tok::FatArrow || kind == Tok::Eof) return error("unknown operator", start);
        // The kGenericOperator sub byte tells the parser that this operator binds at the generic
        // level.
        return emit(kind, length, kGenericOperator);
    }

    // A fixed set of operator spellings, the longest first.
    std::optional<TokenizeError> scan_fixed_operator(std::size_t start) {
        auto emit = [&](Tok kind, std::size_t length) {
            // Disallowed spellings become Eof so that emit reports them. Each case tries the
            // longest spelling first, for example <=> before <= before <.
            return this->emit(fixed_operator_allowed(kind, d_) ? kind : Tok::Eof, start, length);
        };
        switch (at(0)) {
            case '+': return emit(Tok::Plus, 1);
            case '%': return emit(Tok::Percent, 1);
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
                // ** and // are single tokens only where the dialect has them; otherwise the first
                // character is read alone.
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
        // Bytes with no case here, such as a backquote, end in this error.
        return error("unexpected character", start);
    }
};

}  // namespace

std::expected<std::vector<Token>, TokenizeError> tokenize(std::string_view text, const Dialect& dialect) {
    // Each call uses a fresh Lexer. The tokens it returns hold offsets into text.
    return Lexer(text, dialect).run();
}

LineColumn line_column(std::string_view text, std::uint32_t pos) {
    LineColumn lc;
    // A position past the end is clamped to the text's length.
    std::size_t end = pos < text.size() ? pos : text.size();
    for (std::size_t i = 0; i < end; ++i) {
        // Only '\n' starts a new line, so CRLF counts once and a lone '\r' adds to the column.
        // Example: in ab\ncd, position 4 lies after one line break; the column restarts at 1 at
        // the break and becomes 2 after c.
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
