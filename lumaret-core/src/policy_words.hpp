// How the policy language cuts text into words. White space is the Unicode White_Space set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumaret {

// Byte length of the white-space character that starts at `pos`, or 0 when another character starts there.
std::size_t white_space_length_at(std::string_view text, std::size_t pos);

// Byte length of the complete quoted string that starts at `pos`: a single-quoted string (two single
// quotes in a row stand for one inside it) or a double-quoted one (ending at the next double quote). 0 when
// no quote starts at `pos` or the string is never closed; such a quote is an ordinary character.
std::size_t quoted_length_at(std::string_view text, std::size_t pos);

// The words of `text`: the maximal runs of characters that are not white space.
std::vector<std::string_view> split_words(std::string_view text);

// The words of `text`, where a complete quoted string belongs to its word whatever it holds: the quoted
// name "My Table" is one word.
std::vector<std::string_view> split_quoted_words(std::string_view text);

// The quote-aware words joined with single spaces: white space outside quoted strings collapses to one
// space and disappears at both ends; inside quoted strings it is kept as written.
std::string collapse_white_space(std::string_view text);

// The words joined with single spaces.
std::string join_words(const std::vector<std::string_view>& words);

}  // namespace lumaret
