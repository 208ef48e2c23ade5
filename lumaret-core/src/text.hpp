// Small text helpers shared by the policy language, dialect names and error messages.
#pragma once

#include <string>
#include <string_view>

namespace lumaret {

// True for the code points of Unicode's White_Space property.
bool is_unicode_white_space(char32_t cp);

// The text without Unicode white space at its two ends (UTF-8 aware).
std::string_view trim_unicode(std::string_view text);

// ASCII letters lower-cased (or upper-cased); every other byte unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// Whether `needle` occurs in `text`, ASCII letters compared case-insensitively.
bool ascii_icontains(std::string_view text, std::string_view needle);

// A double-quoted debug string: backslash before quotes and backslashes, control characters escaped.
std::string debug_string(std::string_view text);

}  // namespace lumaret
