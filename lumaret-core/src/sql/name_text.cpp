#include "sql/name_text.hpp"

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

}  // namespace

bool is_plain_identifier(std::string_view text) {
  return !text.empty() && text[0] != '"' && identifier_length(text) == text.size();
}

bool is_quoted_identifier(std::string_view text) {
  return !text.empty() && text[0] == '"' && identifier_length(text) == text.size();
}

bool is_identifier_chain(std::string_view text) {
  while (true) {
    std::size_t len = identifier_length(text);
    if (len == 0) return false;
    text.remove_prefix(len);
    if (text.empty()) return true;
    if (text[0] != '.') return false;
    text.remove_prefix(1);
  }
}

}  // namespace lumaret::sql
