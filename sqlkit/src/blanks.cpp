/*
 * Finds UTF-8 encoded Unicode blank characters at a byte offset and lists the offsets of those
 * that duckdb_replaced_blanks reports. Every matcher peeks ahead through byte_at, so a sequence
 * cut off by the end of the text simply does not match. unicode_blank_length accepts everything
 * duckdb_blank_length does plus three more sequences. duckdb_replaced_blanks first rules out
 * all-ASCII text in eight-byte steps, then runs a state machine over Code, Quoted, Dollar and
 * Comment states that records matches only in the Code state.
 */
#include "blanks.hpp"

#include <cstring>

namespace sqlkit::detail {

namespace {

// Returning 0 at or past the end lets callers test s[i + 1] and s[i + 2] without a bounds check; 0
// equals no byte these matchers compare against.
unsigned char byte_at(std::string_view s, std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

// Counting every byte of 0x80 and above lets a dollar-quote tag hold any UTF-8 character, since
// all bytes of a multibyte sequence lie in that range.
bool is_letter_or_high(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80; }

}  // namespace

std::size_t unicode_blank_length(std::string_view s, std::size_t i) {
    if (std::size_t n = duckdb_blank_length(s, i)) return n;
    unsigned char c = byte_at(s, i);
    if (c == 0xC2 && byte_at(s, i + 1) == 0x85) return 2;                                 // U+0085
    if (c == 0xE1 && byte_at(s, i + 1) == 0x9A && byte_at(s, i + 2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && byte_at(s, i + 1) == 0x80 && (byte_at(s, i + 2) == 0xA8 || byte_at(s, i + 2) == 0xA9)) {
        return 3;  // U+2028, U+2029
    }
    return 0;
}

bool byte_order_mark_at(std::string_view s, std::size_t i) {
    return byte_at(s, i) == 0xEF && byte_at(s, i + 1) == 0xBB && byte_at(s, i + 2) == 0xBF;
}

std::size_t duckdb_blank_length(std::string_view s, std::size_t i) {
    unsigned char c = byte_at(s, i);
    unsigned char c1 = byte_at(s, i + 1);
    unsigned char c2 = byte_at(s, i + 2);
    if (c == 0xC2) return c1 == 0xA0 ? 2 : 0;
    if (c == 0xE2 && c1 == 0x80) return (c2 >= 0x80 && c2 <= 0x8B) || c2 == 0xAF ? 3 : 0;
    if (c == 0xE2 && c1 == 0x81) return c2 == 0x9F || c2 == 0xA0 ? 3 : 0;
    if (c == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;
    if (c == 0xEF) return byte_order_mark_at(s, i) ? 3 : 0;
    return 0;
}

std::vector<std::uint32_t> duckdb_replaced_blanks(std::string_view text) {
    std::vector<std::uint32_t> found;
    // Plain ASCII text holds none: eight bytes at a time.
    std::size_t ascii = 0;
    while (ascii + 8 <= text.size()) {
        std::uint64_t chunk;
        // memcpy reads the eight bytes with no alignment requirement; the mask tests the high bit
        // of all eight at once, so any non-ASCII byte ends the fast loop.
        std::memcpy(&chunk, text.data() + ascii, 8);
        if ((chunk & 0x8080808080808080ull) != 0) break;
        ascii += 8;
    }
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    // Every blank matched here starts with a byte of 0x80 or more, so all-ASCII text holds none.
    if (ascii == text.size()) return found;
    const std::size_t n = text.size();
    enum class State { Code, Quoted, Dollar, Comment };
    State state = State::Code;
    char quote = 0;
    std::string_view tag;
    // The scan restarts at offset 0, not at the first non-ASCII byte, because a quote, dollar
    // quote or comment opened earlier decides whether that byte counts.
    std::size_t pos = 0;
    while (true) {
        switch (state) {
            case State::Code: {
                // Only offsets with two more bytes after them are looked at.
                if (pos + 2 >= n) return found;
                unsigned char c = byte_at(text, pos);
                if (c >= 0x80) {
                    // Only the start offset is recorded and pos moves by one; the later bytes of
                    // the same sequence are no lead byte that duckdb_blank_length tests, so they
                    // add no entry.
                    if (duckdb_blank_length(text, pos) != 0) found.push_back(static_cast<std::uint32_t>(pos));
                } else if (c == '"' || c == '\'') {
                    quote = static_cast<char>(c);
                    ++pos;
                    state = State::Quoted;
                    continue;
                } else if (c == '$' && (byte_at(text, pos + 1) == '$' || is_letter_or_high(byte_at(text, pos + 1)))) {
                    // A tag of letters, digits and non-ASCII bytes up to the next '$'; any other byte ends
                    // the attempt and the scan goes on from that byte.
                    std::size_t start = ++pos;
                    bool opened = false;
                    for (; pos + 2 < n; ++pos) {
                        unsigned char t = byte_at(text, pos);
                        if (t == '$') {
                            tag = text.substr(start, pos - start);
                            opened = true;
                            break;
                        }
                        if (!is_letter_or_high(t) && !(t >= '0' && t <= '9')) break;
                    }
                    // When no '$' closes the tag, pos stays on the byte that broke it and the Code
                    // state reads that byte next: in $a'b' the quote still opens a Quoted state.
                    if (opened) {
                        state = State::Dollar;
                    } else if (pos + 2 >= n) {
                        return found;
                    }
                    continue;
                } else if (c == '-' && byte_at(text, pos + 1) == '-') {
                    state = State::Comment;
                    continue;
                }
                ++pos;
                continue;
            }
            case State::Quoted: {
                for (; pos + 1 < n; ++pos) {
                    if (text[pos] != quote) continue;
                    if (text[pos + 1] == quote) {
                        ++pos;
                        continue;
                    }
                    break;
                }
                // A quote still open near the end stops the scan with what was found so far.
                if (pos + 1 >= n) return found;
                ++pos;
                state = State::Code;
                continue;
            }
            case State::Dollar: {
                // From the '$' that closed the opening tag on, the first "$tag$".
                for (; pos + 2 < n; ++pos) {
                    // The size test keeps text[pos + tag.size() + 1] inside the text; with tag
                    // "ab", pos on a '$' checks the byte three further on for '$' and the two
                    // bytes between against the tag.
                    if (text[pos] == '$' && n - (pos + 1) >= tag.size() + 1 && text[pos + tag.size() + 1] == '$' &&
                        std::memcmp(text.data() + pos + 1, tag.data(), tag.size()) == 0) {
                        break;
                    }
                }
                if (pos + 2 >= n) return found;
                pos += tag.size() + 1;
                state = State::Code;
                continue;
            }
            case State::Comment: {
                while (pos < n && text[pos] != '\n' && text[pos] != '\r') ++pos;
                if (pos >= n) return found;
                state = State::Code;
                continue;
            }
        }
    }
}

}  // namespace sqlkit::detail
