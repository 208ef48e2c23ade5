// Whether a text, as it would be written into SQL, reads as one identifier or a dotted chain of them.
#pragma once

#include <string_view>

namespace lumaret::sql {

// A plain identifier: a letter or "_" (or any non-ASCII byte), then letters, digits, "_" or "$".
bool is_plain_identifier(std::string_view text);
// A double-quoted identifier: "..." with inner double quotes doubled and at least one character inside.
bool is_quoted_identifier(std::string_view text);
// One identifier (plain or double-quoted), or several joined by ".", with nothing else around them.
bool is_identifier_chain(std::string_view text);

}  // namespace lumaret::sql
