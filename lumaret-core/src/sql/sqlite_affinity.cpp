/*
 * Decides from declared types and the shape of an expression whether SQLite might compare a value
 * as text. sqlite_numeric_affinity tests the type name by substring. may_have_sqlite_text_affinity
 * looks through parentheses and COLLATE, judges casts by their target type, and resolves qualified
 * column references through the caller's lookup.
 */
#include "sql/sqlite_affinity.hpp"

#include <vector>

#include "sql/builders.hpp"
#include "text.hpp"

namespace lumaret::sql {

bool sqlite_numeric_affinity(std::string_view type) {
  const std::string upper = ascii_upper(type);
  auto has = [&upper](std::string_view part) { return upper.find(part) != std::string::npos; };
  if (has("INT")) return true;
  if (has("CHAR") || has("CLOB") || has("TEXT") || has("BLOB")) return false;
  // Any non-blank type left over is numeric; an empty or blank type has no affinity. Example:
  // VARCHAR(10) contains CHAR and gives false, while DOUBLE gives true.
  return upper.find_first_not_of(" \t\r\n") != std::string::npos;
}

bool may_have_sqlite_text_affinity(const sqlkit::Expr& e, ColumnTypeLookup types) {
  if (const auto* nested = e.get_if<sqlkit::Nested>()) return may_have_sqlite_text_affinity(*nested->expr, types);
  if (const auto* collate = e.get_if<sqlkit::Collate>()) return may_have_sqlite_text_affinity(*collate->expr, types);
  if (const auto* cast = e.get_if<sqlkit::Cast>()) return !sqlite_numeric_affinity(cast->type.text);
  if (e.is<sqlkit::Subquery>()) return true;
  if (const auto* call = e.get_if<sqlkit::Function>()) {
    // likely(x), unlikely(x) and likelihood(x, p) stand for x to SQLite (whose affinity some versions keep).
    const std::string name = ascii_lower(function_name(*call));
    return name == "likely" || name == "unlikely" || name == "likelihood";
  }
  std::vector<std::string_view> parts;
  if (const auto* ident = e.get_if<sqlkit::Ident>()) parts.push_back(ident->value);
  else if (const auto* compound = e.get_if<sqlkit::CompoundIdentifier>())
    for (const sqlkit::Ident& part : compound->parts) parts.push_back(part.value);
  else return false;
  // A bare column name has no qualifier to look it up by, so it may be text.
  if (parts.size() < 2) return true;
  std::string qualifier;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) qualifier += (i ? "." : "") + std::string(parts[i]);
  const std::optional<std::string> type = types(qualifier, parts.back());
  return !type || !sqlite_numeric_affinity(*type);
}

}  // namespace lumaret::sql
