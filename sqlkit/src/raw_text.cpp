/*
 * Writes a token sequence as text with canonical spacing. append_raw_tokens joins the tokens'
 * texts and asks needs_blank, for each adjacent pair, whether one blank goes between them.
 */
#include "raw_text.hpp"

namespace sqlkit::detail {

namespace {

// Only punctuation and operator tokens compare by text, so a word or string spelled "." never
// matches.
bool is_text(const RawToken& t, std::string_view s) {
    return (t.kind == RawTokenKind::Punct || t.kind == RawTokenKind::Operator) && t.text == s;
}

// The rules are checked in order and the first match wins. Example: f ( x ) gives f(x), a , b
// gives a, b, and t [ 1 ] gives t[1].
bool needs_blank(const RawToken& prev, const RawToken& cur, bool attach_to_keywords) {
    // 2 .x is not 2.x, nor x. 5 x.5: a dot next to a number is kept apart from it.
    if ((prev.kind == RawTokenKind::Number && is_text(cur, ".")) || (is_text(prev, ".") && cur.kind == RawTokenKind::Number))
        return true;
    if (is_text(prev, "(") || is_text(prev, "[") || is_text(prev, ".") || is_text(prev, "::")) return false;
    if (is_text(cur, ")") || is_text(cur, "]") || is_text(cur, ",") || is_text(cur, ";") || is_text(cur, ".") ||
        is_text(cur, "::")) {
        return false;
    }
    bool prev_is_name = prev.kind == RawTokenKind::Word || prev.kind == RawTokenKind::QuotedIdent ||
                        (attach_to_keywords && prev.kind == RawTokenKind::Keyword);
    if (is_text(cur, "(") && prev_is_name) return false;
    if (is_text(cur, "[") && (prev_is_name || prev.kind == RawTokenKind::Keyword || is_text(prev, "]") ||
                              is_text(prev, ")"))) {
        return false;
    }
    return true;
}

}  // namespace

// A blank is only ever placed before a token that follows another, so the output gains no leading
// or trailing blank.
void append_raw_tokens(std::string& out, const std::vector<RawToken>& tokens, bool attach_to_keywords) {
    const RawToken* prev = nullptr;
    for (const RawToken& t : tokens) {
        if (prev != nullptr && needs_blank(*prev, t, attach_to_keywords)) out.push_back(' ');
        out += t.text;
        prev = &t;
    }
}

}  // namespace sqlkit::detail
