#include "rewriter/clickhouse_reading.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "rewriter/statement_walk.hpp"
#include "sql/builders.hpp"
#include "sql/render.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

// A setting and the value under which ClickHouse reads a statement as SQL does. The statement carries the
// printed ones; the others (what a set operator without ALL or DISTINCT means) it needs not, as it writes
// every operator with DISTINCT.
struct Reading {
  std::string_view name;
  std::string_view value;  // a number, or text compared without regard to ASCII case
  bool text = false;
  bool printed = true;
};
constexpr std::array<Reading, 7> READING = {{
    {"join_use_nulls", "1"},                     // an outer join fills the missing side with NULLs
    {"aggregate_functions_null_for_empty", "1"}, // an aggregate over no rows is NULL
    {"transform_null_in", "0"},                  // NULL IN (..., NULL) is NULL, not true
    {"join_default_strictness", "ALL", true},    // a JOIN keeps every matching row
    {"union_default_mode", "DISTINCT", true, false},
    {"except_default_mode", "DISTINCT", true, false},
    {"intersect_default_mode", "DISTINCT", true, false},
}};

// Whether a setting's value is `reading`'s: the number (or true for 1, false for 0), or the text.
bool agrees(const sqlkit::Expr& value, const Reading& reading) {
  if (reading.text) {
    const auto* text = value.get_if<sqlkit::StringLit>();
    return text && ascii_iequals(text->value, reading.value);
  }
  if (const auto* number = value.get_if<sqlkit::NumberLit>()) return number->text == reading.value;
  if (const auto* boolean = value.get_if<sqlkit::BoolLit>()) return reading.value == (boolean->value ? "1" : "0");
  return false;
}

sqlkit::Expr value_of(const Reading& reading) {
  return reading.text ? sql::string_literal(std::string(reading.value))
                      : sqlkit::Expr(sqlkit::NumberLit{std::string(reading.value)});
}

// Checks each query's settings and writes each set operator's DISTINCT.
struct SqlReading {
  std::optional<RewriteError> error;

  void enter_query(sqlkit::Query& query) {
    for (const sqlkit::Setting& setting : query.settings) {
      if (error) return;
      auto stated = std::ranges::find_if(READING, [&](const Reading& r) { return ascii_iequals(setting.name.value, r.name); });
      if (stated != READING.end() && agrees(setting.value, *stated)) continue;
      error = RewriteError::unsupported_statement(fmt::format(
          "the setting {} = {} is not supported: a statement's own settings may only repeat how the rewritten "
          "statement is read (join_use_nulls = 1, aggregate_functions_null_for_empty = 1, transform_null_in = 0, "
          "join_default_strictness = 'ALL', a set operator without ALL is DISTINCT); the engine cannot tell what "
          "another does to the policies' checks, and such settings are the connection's",
          setting.name.value, sql::render_expr(setting.value, SqlDialect::ClickHouse)));
    }
  }
  void set_operation(sqlkit::SetOperation& operation) {
    if (operation.quantifier == sqlkit::SetQuantifier::None) operation.quantifier = sqlkit::SetQuantifier::Distinct;
  }
  bool expr(sqlkit::Expr&) { return !error; }
  void select(sqlkit::Select&, const SelectPlace&) {}
  void table(const sqlkit::ObjectName&) {}
  void enter(const sqlkit::With&) {}
  void leave() {}
  bool stopped() const { return error.has_value(); }
};

// The query whose SETTINGS clause holds for the whole statement; none for a statement without one, or whose
// rows are written as VALUES (ClickHouse takes no SETTINGS after them).
sqlkit::Query* settings_query(sqlkit::Statement& statement) {
  sqlkit::Query* query = statement.get_if<sqlkit::Query>();
  if (auto* insert = statement.get_if<sqlkit::Insert>(); insert && insert->source) query = &*insert->source;
  if (!query || query->body->is<sqlkit::Values>()) return nullptr;
  return query;
}

}  // namespace

std::expected<void, RewriteError> state_sql_reading(sqlkit::Statement& statement, SqlDialect dialect) {
  if (dialect != SqlDialect::ClickHouse) return {};
  SqlReading reading;
  StatementWalk<SqlReading>(reading).statement(statement);
  if (reading.error) return std::unexpected(std::move(*reading.error));
  sqlkit::Query* query = settings_query(statement);
  if (!query) return {};
  for (const Reading& reading : READING) {
    auto same = [&](const sqlkit::Setting& setting) { return ascii_iequals(setting.name.value, reading.name); };
    if (reading.printed && std::ranges::none_of(query->settings, same))
      query->settings.push_back(sqlkit::Setting{sqlkit::Ident{std::string(reading.name)}, value_of(reading)});
  }
  return {};
}

std::expected<std::string, RewriteError> render_read_statement(sqlkit::Statement& statement, SqlDialect dialect) {
  if (auto done = state_sql_reading(statement, dialect); !done) return std::unexpected(std::move(done.error()));
  return sql::render_statement(statement, dialect);
}

}  // namespace lumaret::rewriter
