#pragma once

// Unicode blank characters: which code points count, and where DuckDB turns them into plain blanks.

#include <cstdint>
#include <string_view>
#include <vector>

namespace sqlkit::detail {

// Length of a Unicode blank at s[i] (no-break space, U+0085, U+1680, the U+2000 block, line and
// paragraph separators, U+205F, U+2060, ideographic space, BOM), or 0.
std::size_t unicode_blank_length(std::string_view s, std::size_t i);

// Whether a byte-order mark (U+FEFF) stands at s[i].
bool byte_order_mark_at(std::string_view s, std::size_t i);

// Length of one of DuckDB's Unicode blanks at s[i] (U+00A0, U+2000-U+200B, U+202F, U+205F, U+2060,
// U+3000, U+FEFF), or 0.
std::size_t duckdb_blank_length(std::string_view s, std::size_t i);

// The offsets of the blanks that DuckDB replaces by a plain blank before it lexes the text. It finds
// them with a scan of its own, which skips '..' and ".." quotes (doubled quotes inside), dollar quotes
// and -- comments, but knows neither /* */ comments nor backslash escapes, and never looks at the last
// two bytes. Sorted.
std::vector<std::uint32_t> duckdb_replaced_blanks(std::string_view text);

}  // namespace sqlkit::detail
