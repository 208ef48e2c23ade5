/*
 * Maps dialect names to SqlDialect values, and a dialect to its parser settings and its rule for
 * comparing identifiers. One name table serves from_str, named and name(), so its order matters:
 * the first name listed for a value is the one name() returns.
 */
#include "sql/dialect.hpp"

#include <utility>

#include <fmt/format.h>

#include "text.hpp"

namespace lumaret {

namespace {

// Several names map to one value; named lists all of them in this order.
constexpr std::pair<std::string_view, SqlDialect::Value> DIALECT_NAMES[] = {
    {"duckdb", SqlDialect::DuckDb},         {"postgres", SqlDialect::Postgres},
    {"postgresql", SqlDialect::Postgres},   {"pg", SqlDialect::Postgres},
    {"sqlite", SqlDialect::Sqlite},         {"sqlite3", SqlDialect::Sqlite},
    {"clickhouse", SqlDialect::ClickHouse}, {"datafusion", SqlDialect::DataFusion},
    {"umbra", SqlDialect::Umbra},           {"generic", SqlDialect::Generic},
    {"ansi", SqlDialect::Generic},          {"generic_ansi", SqlDialect::Generic},
};

}  // namespace

std::optional<SqlDialect> SqlDialect::from_str(std::string_view name) {
  // Matching is exact after trimming and lower-casing: " SQLite3 " finds sqlite, while "postgre"
  // finds nothing.
  std::string wanted = ascii_lower(trim_unicode(name));
  for (const auto& [text, value] : DIALECT_NAMES)
    if (text == wanted) return SqlDialect(value);
  return std::nullopt;
}

std::expected<SqlDialect, RewriteError> SqlDialect::named(std::string_view name) {
  if (auto dialect = from_str(name)) return *dialect;
  std::string accepted;
  // Joined with ", " in table order, so the message names every accepted alias.
  for (const auto& [text, value] : DIALECT_NAMES) accepted += (accepted.empty() ? "" : ", ") + std::string(text);
  return std::unexpected(RewriteError::catalog_with_context(
      ErrorKind::UnsupportedDialect, fmt::format("unknown dialect {}: expected one of {}", debug_string(name), accepted),
      std::nullopt, std::nullopt, std::nullopt, std::nullopt));
}

std::string_view SqlDialect::name() const {
  for (const auto& [text, value] : DIALECT_NAMES)
    if (value == value_) return text;
  // Reached only for a value that has no entry in the table.
  return "duckdb";
}

sqlkit::Dialect SqlDialect::sqlkit_dialect() const {
  switch (value_) {
    case DuckDb: return sqlkit::Dialect::duckdb();
    case Postgres: return sqlkit::Dialect::postgres();
    case Sqlite: return sqlkit::Dialect::sqlite();
    case ClickHouse: return sqlkit::Dialect::clickhouse();
    case DataFusion: return sqlkit::Dialect::datafusion();
    case Umbra:
    case Generic: return sqlkit::Dialect::generic();
  }
  // Reached only for a value the switch does not cover.
  return sqlkit::Dialect::generic();
}

SqlDialect::NameCase SqlDialect::name_case() const {
  switch (value_) {
    case DuckDb:
    case Sqlite: return NameCase::Insensitive;
    case ClickHouse: return NameCase::Sensitive;
    default: return NameCase::FoldsUnquoted;
  }
}

std::string SqlDialect::folded_name(const sqlkit::Ident& ident) const {
  switch (name_case()) {
    case NameCase::Insensitive: return ascii_lower(ident.value);
    case NameCase::Sensitive: return ident.value;
    case NameCase::FoldsUnquoted: break;
  }
  // Only unquoted names are folded: in PostgreSQL, Foo and foo both give "foo", while a quoted
  // "Foo" stays "Foo" and names another column.
  return ident.quote == sqlkit::QuoteStyle::None ? ascii_lower(ident.value) : ident.value;
}

}  // namespace lumaret
