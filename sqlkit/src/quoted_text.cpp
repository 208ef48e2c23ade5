/*
 * Finds where the body of a quoted token ends, checks it against the dialect, and decodes its
 * value. string_rules and identifier_rules turn a literal or identifier style plus the dialect
 * into QuoteRules: the closing character, the escape scheme, and whether later segments continue
 * the literal. The tokenizer calls scan_quoted_body with those rules to find the end, validate
 * each backslash escape through check_escape, and learn whether the value differs from the raw
 * text. decode_quoted later walks the same token under the same rules and rebuilds the value with
 * decode_escape and append_utf8. Both passes use continued_segment, so a literal split across
 * lines is joined the same way in each.
 */
#include "quoted_text.hpp"

#include <algorithm>
#include <cstring>

#include "blanks.hpp"

namespace sqlkit::detail {

bool ReplacedBlanks::contains(std::size_t pos) const {
    // The offsets must be sorted ascending for the binary search. With no vector, every position
    // is outside the set. The position is narrowed to 32 bits to match the offsets.
    return offsets != nullptr && std::binary_search(offsets->begin(), offsets->end(), static_cast<std::uint32_t>(pos));
}

bool ReplacedBlanks::any_in(std::size_t begin, std::size_t end) const {
    if (offsets == nullptr) return false;
    // lower_bound yields the first offset not below begin, and the range holds one only if that
    // offset is also below end. Example: with offsets {5, 9}, any_in(6, 9) finds 9, which is not
    // below 9, so the answer is false.
    auto it = std::lower_bound(offsets->begin(), offsets->end(), static_cast<std::uint32_t>(begin));
    return it != offsets->end() && *it < end;
}

QuoteRules string_rules(StringStyle style, const Dialect& dialect) {
    QuoteRules rules;
    switch (style) {
        case StringStyle::Hex:
        // Hex and bit literals take no escapes and no doubled quote, so their first closing quote
        // ends them.
        case StringStyle::Bit: rules.escapes = Escapes::Verbatim; break;
        case StringStyle::Escape:
            // E'..' gets the PostgreSQL escape set, in its narrower DuckDB form when the dialect
            // is DuckDB.
            rules.escapes = dialect.kind == DialectKind::DuckDb ? Escapes::DuckDb : Escapes::Postgres;
            break;
        case StringStyle::Single:
        case StringStyle::National:
            // Plain and national literals read backslashes only where the dialect has backslash
            // escapes. Otherwise they keep Escapes::None, and only a doubled quote is special.
            if (dialect.backslash_escapes) rules.escapes = Escapes::ClickHouse;
            break;
        case StringStyle::Unicode:
        case StringStyle::Dollar: break;
    }
    // A dollar-quoted body ends at its own delimiter, so it never joins a following segment. Every
    // other style follows the dialect's setting.
    rules.continuation = dialect.string_continuation && style != StringStyle::Dollar;
    return rules;
}

QuoteRules identifier_rules(QuoteStyle style, const Dialect& dialect) {
    QuoteRules rules;
    // Each style closes on its own character. Any other style falls back to the single quote.
    rules.close = style == QuoteStyle::Double ? '"' : style == QuoteStyle::Backtick ? '`' : style == QuoteStyle::Bracket ? ']' : '\'';
    if (style == QuoteStyle::Bracket) {
        // A bracketed name ends at its first ']' with no doubling, because Verbatim turns off the
        // doubled-quote rule in both scan_quoted_body and decode_quoted.
        rules.escapes = Escapes::Verbatim;
    } else if (dialect.backslash_escapes) {
        rules.escapes = Escapes::ClickHouse;
    }
    return rules;
}

namespace {

bool is_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }

// A byte that an escape may stand for: DuckDB and PostgreSQL refuse NUL, and a byte of 0x80 or more
// could make the text invalid UTF-8; both are refused.
bool plain_escaped_byte(unsigned value) { return value != 0 && value < 0x80; }

// Callers pass only bytes that passed is_hex, or is_octal, whose digits map the same way. So the
// last line is reached only for 'A' to 'F'.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Checks one backslash escape at text[pos] (the backslash): its length, or what is wrong with it.
std::optional<std::string_view> check_escape(std::string_view text, std::size_t pos, Escapes escapes,
                                             std::size_t& length) {
    const std::size_t n = text.size();
    // A backslash as the last byte leaves the body unclosed. Every escape is at least two bytes,
    // which is where length starts; a letter escape such as \n keeps that length.
    if (pos + 1 >= n) return "unterminated quoted text";
    auto c = static_cast<unsigned char>(text[pos + 1]);
    length = 2;
    if (escapes == Escapes::ClickHouse) {
        // In ClickHouse mode only \x reads beyond the next byte, and it needs exactly two hex
        // digits. \x41 gives 0x41 and length 4, while \xC3 is refused as above 0x7F.
        if (c != 'x') return std::nullopt;
        if (pos + 3 >= n || !is_hex(static_cast<unsigned char>(text[pos + 2])) ||
            !is_hex(static_cast<unsigned char>(text[pos + 3]))) {
            return "\\x escape without two hexadecimal digits";
        }
        unsigned value = static_cast<unsigned>(hex_value(static_cast<unsigned char>(text[pos + 2])) * 16 +
                                               hex_value(static_cast<unsigned char>(text[pos + 3])));
        if (value >= 0x80) return "\\x escape of a byte above 0x7F";
        length = 4;
        return std::nullopt;
    }
    if (c == 'u' || c == 'U') {
        if (escapes == Escapes::DuckDb) return "\\u and \\U escapes are not supported by DuckDB";
        std::size_t digits = c == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            if (pos + 2 + k >= n || !is_hex(static_cast<unsigned char>(text[pos + 2 + k]))) {
                return "invalid Unicode escape";
            }
            cp = cp * 16 + static_cast<std::uint32_t>(hex_value(static_cast<unsigned char>(text[pos + 2 + k])));
        }
        // NUL, values past U+10FFFF and surrogate halves are refused here, so append_utf8 is never
        // given them.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return "invalid Unicode escape value";
        length = 2 + digits;
        return std::nullopt;
    }
    if (is_octal(c)) {
        unsigned value = 0;
        std::size_t k = 1;
        // k starts at 1 because the first digit is the byte right after the backslash, and at most
        // three digits are read. \101 gives 65 and length 4; \400 gives 256, whose low byte 0 is
        // refused.
        for (; k <= 3 && pos + k < n && is_octal(static_cast<unsigned char>(text[pos + k])); ++k) {
            value = value * 8 + static_cast<unsigned>(text[pos + k] - '0');
        }
        if (!plain_escaped_byte(value & 0xFF)) return "octal escape of NUL or of a byte above 0x7F";
        length = k;
        return std::nullopt;
    }
    // \x takes one or two hex digits. An x followed by a non-hex byte keeps length 2 and stands
    // for a plain x.
    if (c == 'x' && pos + 2 < n && is_hex(static_cast<unsigned char>(text[pos + 2]))) {
        unsigned value = static_cast<unsigned>(hex_value(static_cast<unsigned char>(text[pos + 2])));
        length = 3;
        if (pos + 3 < n && is_hex(static_cast<unsigned char>(text[pos + 3]))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(text[pos + 3])));
            length = 4;
        }
        if (!plain_escaped_byte(value)) return "\\x escape of NUL or of a byte above 0x7F";
    }
    return std::nullopt;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    // Encodes one code point into one to four bytes, chosen by range. U+00E9 falls in the second
    // branch and becomes 0xC3 0xA9.
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Appends the character an escape of `length` bytes at raw[pos] (the backslash) stands for.
void decode_escape(std::string_view raw, std::size_t pos, std::size_t length, Escapes escapes, std::string& out) {
    auto c = static_cast<unsigned char>(raw[pos + 1]);
    // Reads the digits from offset `from` up to the escape's length in the given base. hex_value
    // also serves octal digits, which it maps to 0 through 7.
    auto number = [&](std::size_t from, unsigned base) {
        std::uint32_t value = 0;
        for (std::size_t k = from; k < length; ++k) {
            value = value * base + static_cast<std::uint32_t>(hex_value(static_cast<unsigned char>(raw[pos + k])));
        }
        return value;
    };
    if (escapes != Escapes::ClickHouse && (c == 'u' || c == 'U')) {
        append_utf8(out, number(2, 16));
        return;
    }
    if (escapes != Escapes::ClickHouse && is_octal(c)) {
        // Takes the same low byte that check_escape tested.
        out.push_back(static_cast<char>(number(1, 8) & 0xFF));
        return;
    }
    // A length above 2 means check_escape found hex digits after the x. A bare \x decodes as x
    // through the fallback at the end.
    if (c == 'x' && length > 2) {
        out.push_back(static_cast<char>(number(2, 16)));
        return;
    }
    switch (c) {
        case 'n': out.push_back('\n'); return;
        case 't': out.push_back('\t'); return;
        case 'r': out.push_back('\r'); return;
        case 'b': out.push_back('\b'); return;
        case 'f': out.push_back('\f'); return;
        default: break;
    }
    if (escapes == Escapes::ClickHouse) {
        switch (c) {
            case 'a': out.push_back('\a'); return;
            case 'v': out.push_back('\v'); return;
            case '0': out.push_back('\0'); return;
            default: break;
        }
    }
    out.push_back(static_cast<char>(c));
}

// Offset of the opening quote of the segment that continues a literal whose closing quote is just before
// `pos`, or npos. Between the two there must be blanks and -- comments with at least one line break. In
// between, a non-ASCII blank counts where DuckDB replaces it (or, when decoding a token already read,
// any Unicode blank).
std::size_t continued_segment(std::string_view text, std::size_t pos, ReplacedBlanks replaced, bool any_blank) {
    bool line_break = false;
    // Skips blanks and -- comments starting at pos; a comment stops at its line break, which the
    // next pass then counts. Example: for 'a'\n'b', with pos after the first closing quote, the
    // newline sets line_break and the result is the offset of the second opening quote. For 'a'
    // 'b' on one line the result is npos.
    while (pos < text.size()) {
        char c = text[pos];
        if (c == ' ' || c == '\t' || c == '\f') {
            ++pos;
        } else if (c == '\n' || c == '\r') {
            line_break = true;
            ++pos;
        } else if (c == '-' && pos + 1 < text.size() && text[pos + 1] == '-') {
            while (pos < text.size() && text[pos] != '\n' && text[pos] != '\r') ++pos;
        } else if (static_cast<unsigned char>(c) >= 0x80 && (any_blank || replaced.contains(pos)) &&
                   unicode_blank_length(text, pos) != 0) {
            pos += unicode_blank_length(text, pos);
        } else {
            break;
        }
    }
    return line_break && pos < text.size() && text[pos] == '\'' ? pos : std::string_view::npos;
}

}  // namespace

std::optional<QuotedError> scan_quoted_body(std::string_view text, std::size_t pos, const QuoteRules& rules,
                                            ReplacedBlanks replaced, QuotedEnd& out) {
    const std::size_t n = text.size();
    // In Verbatim and None bodies a backslash is an ordinary byte.
    const bool backslash = rules.escapes != Escapes::None && rules.escapes != Escapes::Verbatim;
    while (true) {
        // The common case: plain characters up to the next quote.
        if (!backslash && replaced.offsets == nullptr && pos < n) {
            const void* quote = std::memchr(text.data() + pos, rules.close, n - pos);
            pos = quote == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
        }
        // The end was reached without a closing quote. The position reported is the end of the
        // text, which the tokenizer maps back to the token's start.
        if (pos >= n) return QuotedError{"unterminated quoted text", pos};
        char c = text[pos];
        if (c == rules.close) {
            // A doubled closing character is one literal quote inside the body, so the value
            // differs from the raw text.
            if (rules.escapes != Escapes::Verbatim && pos + 1 < n && text[pos + 1] == rules.close) {
                out.needs_decoding = true;
                pos += 2;
                continue;
            }
            ++pos;
            if (rules.continuation) {
                // A segment after a line break is read as more of the same body, and pos moves
                // just past its opening quote. Between segments, only blanks that DuckDB replaces
                // count as non-ASCII blanks.
                if (std::size_t next = continued_segment(text, pos, replaced, false); next != std::string_view::npos) {
                    out.needs_decoding = true;
                    pos = next + 1;
                    continue;
                }
            }
            out.end = pos;
            return std::nullopt;
        }
        if (c == '\\' && backslash) {
            std::size_t length = 0;
            // A malformed escape is reported at its backslash.
            if (auto message = check_escape(text, pos, rules.escapes, length)) return QuotedError{*message, pos};
            out.needs_decoding = true;
            pos += length;
            continue;
        }
        // This is only reached on the byte-by-byte path, because the memchr path runs only when
        // there are no replaced offsets.
        if (static_cast<unsigned char>(c) >= 0x80 && replaced.contains(pos)) {
            return QuotedError{"a Unicode blank inside quotes that DuckDB would replace", pos};
        }
        ++pos;
    }
}

std::string decode_quoted(std::string_view raw, const QuoteRules& rules) {
    std::string out;
    out.reserve(raw.size());
    const bool backslash = rules.escapes != Escapes::None && rules.escapes != Escapes::Verbatim;
    // raw must hold the whole token with both quotes. The loop ends at the closing quote, not at
    // the end of raw.
    std::size_t pos = 1;  // after the opening quote
    while (pos < raw.size()) {
        char c = raw[pos];
        if (c == rules.close) {
            // A doubled quote yields one quote character.
            if (rules.escapes != Escapes::Verbatim && pos + 1 < raw.size() && raw[pos + 1] == rules.close) {
                out.push_back(c);
                pos += 2;
                continue;
            }
            if (!rules.continuation) break;
            // Here any Unicode blank between segments counts, since the token was already accepted
            // by scan_quoted_body.
            std::size_t next = continued_segment(raw, pos + 1, ReplacedBlanks{}, true);
            if (next == std::string_view::npos) break;
            pos = next + 1;
            continue;
        }
        if (c == '\\' && backslash) {
            // check_escape is called here for the length it writes, which tells decode_escape how
            // many digits belong to the escape.
            std::size_t length = 2;
            check_escape(raw, pos, rules.escapes, length);
            decode_escape(raw, pos, length, rules.escapes, out);
            pos += length;
            continue;
        }
        out.push_back(c);
        ++pos;
    }
    return out;
}

}  // namespace sqlkit::detail
