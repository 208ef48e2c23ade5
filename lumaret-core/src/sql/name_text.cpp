#include "sql/name_text.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace lumaret::sql {

namespace {

bool is_ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool is_ident_part(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9') || c == '$'; }

// Length of the identifier at the start of `text`, or 0 when none starts there.
std::size_t identifier_length(std::string_view text) {
  if (text.empty()) return 0;
  if (text[0] == '"') {
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] != '"') continue;
      if (i + 1 < text.size() && text[i + 1] == '"') {
        ++i;
        continue;
      }
      return i >= 2 ? i + 1 : 0;
    }
    return 0;
  }
  if (!is_ident_start(static_cast<unsigned char>(text[0]))) return 0;
  std::size_t i = 1;
  while (i < text.size() && is_ident_part(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// Calls `part` for each identifier of the chain; false when the text is not a chain or `part` refuses one.
template <class F>
bool for_each_chain_part(std::string_view text, F part) {
  while (true) {
    std::size_t len = identifier_length(text);
    if (len == 0 || !part(text.substr(0, len))) return false;
    text.remove_prefix(len);
    if (text.empty()) return true;
    if (text[0] != '.') return false;
    text.remove_prefix(1);
  }
}

// Sorted, upper case. The words that the supported databases reserve, the words that may name functions or
// types but not tables or columns (JOIN, LEFT, ...), the clause and operator words of the DuckDB and
// ClickHouse dialects, and every word that our own SQL parser reserves.
constexpr std::string_view RESERVED_WORDS[] = {
    "ALL", "ANALYSE", "ANALYZE", "AND", "ANTI", "ANY", "ARRAY", "AS", "ASC", "ASOF", "ASYMMETRIC",
    "AUTHORIZATION", "BETWEEN", "BINARY", "BOTH", "CASE", "CAST", "CHECK", "COLLATE", "COLLATION", "COLUMN",
    "CONCURRENTLY", "CONSTRAINT", "CREATE", "CROSS", "CURRENT_CATALOG", "CURRENT_DATE", "CURRENT_ROLE",
    "CURRENT_SCHEMA", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "DEFAULT", "DEFERRABLE", "DESC",
    "DESCRIBE", "DISTINCT", "DO", "ELSE", "END", "ESCAPE", "EXCEPT", "EXISTS", "FALSE", "FETCH", "FOR",
    "FOREIGN", "FREEZE", "FROM", "FULL", "GLOB", "GRANT", "GROUP", "HAVING", "ILIKE", "IN", "INITIALLY",
    "INNER", "INTERSECT", "INTO", "IS", "ISNULL", "JOIN", "LATERAL", "LEADING", "LEFT", "LIKE", "LIMIT",
    "LOCALTIME", "LOCALTIMESTAMP", "MATCH_CONDITION", "NATURAL", "NOT", "NOTNULL", "NULL", "OFFSET", "ON",
    "ONLY", "OR", "ORDER", "OUTER", "OVERLAPS", "PIVOT", "PLACING", "POSITIONAL", "PREWHERE", "PRIMARY",
    "QUALIFY", "REFERENCES", "REGEXP", "RETURNING", "RIGHT", "RLIKE", "SELECT", "SEMI", "SESSION_USER",
    "SIMILAR", "SOME", "SUMMARIZE", "SYMMETRIC", "TABLE", "TABLESAMPLE", "THEN", "TO", "TRAILING", "TRUE",
    "UNION", "UNIQUE", "UNPIVOT", "USER", "USING", "VARIADIC", "VERBOSE", "WHEN", "WHERE", "WINDOW", "WITH",
    "XOR"};
static_assert(std::is_sorted(std::begin(RESERVED_WORDS), std::end(RESERVED_WORDS)));

}  // namespace

bool is_plain_identifier(std::string_view text) {
  return !text.empty() && text[0] != '"' && identifier_length(text) == text.size();
}

bool reads_bare_everywhere(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  auto lower_word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  return std::ranges::all_of(name, lower_word_char) && !is_reserved_word(name);
}

std::string quoted_where_not_ascii(std::string_view chain) {
  std::string out;
  const bool is_chain = for_each_chain_part(chain, [&](std::string_view part) {
    if (!out.empty()) out += '.';
    const bool ascii = std::ranges::none_of(part, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (part[0] == '"' || ascii) {
      out += part;
    } else {
      out += '"';
      out += part;  // a plain identifier holds no double quote
      out += '"';
    }
    return true;
  });
  return is_chain ? out : std::string(chain);
}

bool is_quoted_identifier(std::string_view text) {
  return !text.empty() && text[0] == '"' && identifier_length(text) == text.size();
}

bool is_identifier_chain(std::string_view text) {
  return for_each_chain_part(text, [](std::string_view) { return true; });
}

bool is_reserved_word(std::string_view word) {
  if (word.empty() || word.size() > 20) return false;
  std::string upper(word);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::binary_search(std::begin(RESERVED_WORDS), std::end(RESERVED_WORDS), std::string_view(upper));
}

bool is_unreserved_identifier_chain(std::string_view text) {
  return for_each_chain_part(text, [](std::string_view part) { return part[0] == '"' || !is_reserved_word(part); });
}

}  // namespace lumaret::sql
