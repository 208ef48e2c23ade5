#include "sql/builders.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace lumaret::sql {

namespace {

constexpr std::size_t MAX_ALIAS_LENGTH = 50;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string lumaret_internal_name(std::string_view prefix, std::string_view suffix) {
  return fmt::format("{}_{}", prefix, suffix);
}

std::string lumaret_filter_temp_column(std::string_view suffix) {
  return lumaret_internal_name("__lumaret_filter", suffix);
}

std::string sanitize_projection_alias(std::string_view expr_sql) {
  std::string_view text = trim_unicode(expr_sql);
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  // Lower-case, map every other character to "_", and collapse the runs of "_" while copying.
  std::string body;
  bool pending_separator = false;
  for (char c : text) {
    if (is_ascii_letter(c) || is_ascii_digit(c)) {
      if (pending_separator && !body.empty()) body.push_back('_');
      pending_separator = false;
      body.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      pending_separator = true;
    }
  }
  std::string alias = body.empty() ? "expr" : is_ascii_letter(body[0]) ? body : "expr_" + body;
  if (alias.size() > MAX_ALIAS_LENGTH) alias.resize(MAX_ALIAS_LENGTH);
  return alias;
}

void ProjectionAliases::reserve(std::string_view name) { taken_.insert(ascii_lower(name)); }

std::string ProjectionAliases::next(std::string_view expr_sql) {
  std::string alias = sanitize_projection_alias(expr_sql);
  std::string candidate = alias;
  for (int n = 2; taken_.contains(candidate); ++n) {
    std::string suffix = fmt::format("_{}", n);
    candidate = alias.substr(0, MAX_ALIAS_LENGTH - suffix.size()) + suffix;
  }
  taken_.insert(candidate);
  return candidate;
}

}  // namespace lumaret::sql
