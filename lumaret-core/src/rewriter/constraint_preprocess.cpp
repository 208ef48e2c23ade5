#include "rewriter/constraint_preprocess.hpp"

#include <cstdint>
#include <limits>

namespace lumaret::rewriter {

namespace {

bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position just after the closing quote of the literal opened at `open` ('' inside stands for one quote),
// or nothing when the literal never closes. Works for both quote kinds.
std::optional<std::size_t> end_of_quoted(std::string_view text, std::size_t open) {
  const char quote = text[open];
  std::size_t i = open + 1;
  while (i < text.size()) {
    if (text[i] == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return std::nullopt;
}

// `keyword` (lower-case) at `pos`, ASCII case-insensitively.
bool keyword_at(std::string_view text, std::size_t pos, std::string_view keyword) {
  if (text.size() - pos < keyword.size()) return false;
  for (std::size_t k = 0; k < keyword.size(); ++k) {
    if (ascii_lower_char(text[pos + k]) != keyword[k]) return false;
  }
  return true;
}

// The column that follows `keyword` at `pos`, when the keyword stands there as a whole word.
std::optional<std::pair<std::string, std::size_t>> keyword_column(std::string_view text, std::size_t pos,
                                                                  std::string_view keyword) {
  if (!keyword_at(text, pos, keyword)) return std::nullopt;
  if (pos > 0 && is_word_char(text[pos - 1])) return std::nullopt;
  const std::size_t after = pos + keyword.size();
  if (after < text.size() && !is_ascii_white_space(text[after])) return std::nullopt;
  return parse_qualified_column(text, after);
}

}  // namespace

std::optional<std::pair<std::string, std::size_t>> parse_qualified_column(std::string_view text,
                                                                          std::size_t start) {
  std::size_t i = start;
  std::string column;
  int parts = 0;
  while (true) {
    while (i < text.size() && is_ascii_white_space(text[i])) ++i;
    if (i >= text.size()) return std::nullopt;
    const std::size_t part_start = i;
    if (text[i] == '"') {
      auto end = end_of_quoted(text, i);
      if (!end) return std::nullopt;
      i = *end;
    } else if (is_ascii_letter(text[i]) || text[i] == '_') {
      while (i < text.size() && is_word_char(text[i])) ++i;
    } else {
      return std::nullopt;
    }
    // A quoted part is copied with its quotes and its doubled inner quotes, which is how it is written back.
    if (parts > 0) column += '.';
    column.append(text.substr(part_start, i - part_start));
    ++parts;
    if (i < text.size() && text[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  if (parts < 2) return std::nullopt;
  return std::pair{std::move(column), i};
}

std::string preprocess_policy_constraint(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::int32_t depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      if (auto end = end_of_quoted(text, i)) {
        out.append(text.substr(i, *end - i));
        i = *end;
        continue;
      }
    } else if (c == '(') {
      if (depth < std::numeric_limits<std::int32_t>::max()) ++depth;
    } else if (c == ')') {
      if (depth > std::numeric_limits<std::int32_t>::min()) --depth;
    } else if (depth == 0 && (ascii_lower_char(c) == 'n' || ascii_lower_char(c) == 'u')) {
      // Only "not unique" and "unique" are rewritten here.
      bool negated = true;
      auto column = keyword_column(text, i, "not unique");
      if (!column) {
        negated = false;
        column = keyword_column(text, i, "unique");
      }
      if (column) {
        out += "(COUNT(DISTINCT ";
        out += column->first;
        out += negated ? ") != 1)" : ") = 1)";
        i = column->second;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace lumaret::rewriter
