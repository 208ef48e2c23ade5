#include "rewriter/clickhouse_reading.hpp"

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

// The settings under which ClickHouse reads outer joins and aggregates over no rows as SQL does; the
// statement carries them.
constexpr std::array<std::string_view, 2> SQL_NULLS = {"join_use_nulls", "aggregate_functions_null_for_empty"};
// The settings that say what a set operator without ALL or DISTINCT means; the statement writes its
// operators with DISTINCT, as SQL reads them, so these may only say DISTINCT.
constexpr std::array<std::string_view, 3> SET_MODES = {"union_default_mode", "except_default_mode",
                                                       "intersect_default_mode"};

bool names_one_of(const sqlkit::Ident& name, std::span<const std::string_view> names) {
  return std::ranges::any_of(names, [&](std::string_view n) { return ascii_iequals(name.value, n); });
}

// Whether a setting's value is "on": 1 or true.
bool is_on(const sqlkit::Expr& value) {
  if (const auto* number = value.get_if<sqlkit::NumberLit>()) return number->text == "1";
  if (const auto* boolean = value.get_if<sqlkit::BoolLit>()) return boolean->value;
  return false;
}

bool is_distinct_mode(const sqlkit::Expr& value) {
  const auto* text = value.get_if<sqlkit::StringLit>();
  return text && ascii_iequals(text->value, "DISTINCT");
}

// Checks each query's settings and writes each set operator's DISTINCT.
struct SqlReading {
  std::optional<RewriteError> error;

  void enter_query(sqlkit::Query& query) {
    for (const sqlkit::Setting& setting : query.settings) {
      if (error) return;
      const bool agrees = names_one_of(setting.name, SQL_NULLS)   ? is_on(setting.value)
                          : names_one_of(setting.name, SET_MODES) ? is_distinct_mode(setting.value)
                                                                  : false;
      if (!agrees)
        error = RewriteError::unsupported_statement(fmt::format(
            "the setting {} = {} is not supported: a statement's own settings may only repeat how the rewritten "
            "statement is read (join_use_nulls = 1, aggregate_functions_null_for_empty = 1, a set operator "
            "without ALL is DISTINCT); the engine cannot tell what another does to the policies' checks, and "
            "such settings are the connection's",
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
  for (std::string_view name : SQL_NULLS) {
    auto same = [&](const sqlkit::Setting& setting) { return ascii_iequals(setting.name.value, name); };
    if (std::ranges::none_of(query->settings, same))
      query->settings.push_back(sqlkit::Setting{sqlkit::Ident{std::string(name)}, sql::int_literal(1)});
  }
  return {};
}

std::expected<std::string, RewriteError> render_read_statement(sqlkit::Statement& statement, SqlDialect dialect) {
  if (auto done = state_sql_reading(statement, dialect); !done) return std::unexpected(std::move(done.error()));
  return sql::render_statement(statement, dialect);
}

}  // namespace lumaret::rewriter
