// Whether a text, as it would be written into SQL, reads as one identifier or a dotted chain of them.
#pragma once

#include <string_view>

namespace lumaret::sql {

// A plain identifier: a letter or "_" (or any non-ASCII byte), then letters, digits, "_" or "$".
bool is_plain_identifier(std::string_view text);
// A name that every dialect reads unquoted as exactly itself: ASCII lower-case letters, digits and "_",
// not beginning with a digit, and no reserved word. PostgreSQL and DataFusion fold unquoted names to lower
// case, and ClickHouse reads only ASCII letters in them, so any other name is written quoted.
bool reads_bare_everywhere(std::string_view name);
// An identifier chain with each unquoted part that holds a non-ASCII character double-quoted: ClickHouse reads
// only ASCII letters in unquoted names, DuckDB turns some non-ASCII blanks into blanks. Any other text as it is.
std::string quoted_where_not_ascii(std::string_view chain);
// A double-quoted identifier: "..." with inner double quotes doubled and at least one character inside.
bool is_quoted_identifier(std::string_view text);
// One identifier (plain or double-quoted), or several joined by ".", with nothing else around them.
bool is_identifier_chain(std::string_view text);

// A word that SQL reserves and that cannot stand unquoted as a table, column or alias name (ASCII
// case-insensitive): SELECT, FROM, JOIN, USER, ...
bool is_reserved_word(std::string_view word);
// An identifier chain none of whose unquoted parts is a reserved word: a text that can be written into SQL
// unchanged as a name.
bool is_unreserved_identifier_chain(std::string_view text);

}  // namespace lumaret::sql
