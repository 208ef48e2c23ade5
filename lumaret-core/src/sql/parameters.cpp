#include "sql/parameters.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlkit/printer.hpp>

namespace lumaret::sql {

namespace {

// The prefix of the dialect's numbered parameters; none where it has none.
std::optional<std::string_view> numbered_prefix(SqlDialect dialect) {
  if (dialect == SqlDialect::Sqlite) return "?";
  if (dialect.sqlkit_dialect().dollar_params) return "$";
  return std::nullopt;
}

}  // namespace

std::expected<void, RewriteError> number_anonymous_parameters(sqlkit::Statement& statement, SqlDialect dialect) {
  std::vector<sqlkit::Parameter*> parameters = sqlkit::parameters(statement);
  auto anonymous = [](const sqlkit::Parameter* p) { return p->text == "?"; };
  if (std::ranges::none_of(parameters, anonymous)) return {};
  if (!std::ranges::all_of(parameters, anonymous))
    return refuse_statement(
        "a statement whose anonymous ? parameters stand beside numbered or named ones is not supported when "
        "policies apply: the rewrite moves and copies them");
  const std::optional<std::string_view> prefix = numbered_prefix(dialect);
  if (!prefix)
    return refuse_statement(fmt::format(
        "anonymous ? parameters in {} are not supported when policies apply: the rewrite moves and copies them, "
        "and {} has no numbered parameters",
        dialect.name(), dialect.name()));
  std::size_t n = 0;
  for (sqlkit::Parameter* parameter : parameters) parameter->text = std::string(*prefix) + std::to_string(++n);
  return {};
}

bool is_statement_bound_parameter(const sqlkit::Parameter& parameter, SqlDialect dialect) {
  const std::string_view text = parameter.text;
  if (dialect == SqlDialect::Sqlite && text.size() > 1 && (text.front() == ':' || text.front() == '@')) return true;
  if (dialect == SqlDialect::ClickHouse && text.size() > 2 && text.front() == '{' && text.back() == '}') return true;
  const std::optional<std::string_view> prefix = numbered_prefix(dialect);
  if (!prefix || !text.starts_with(*prefix)) return false;
  const std::string_view number = text.substr(prefix->size());
  return !number.empty() && number.front() != '0' &&
         std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace lumaret::sql
