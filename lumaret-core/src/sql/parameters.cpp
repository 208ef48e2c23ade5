/*
 * Renumbers anonymous ? parameters in place, but only when every parameter of the statement is
 * anonymous. The parameters are taken in the order sqlkit::parameters lists them and checked as a
 * whole. Then each gets the dialect's prefix and its 1-based position: in a dialect with dollar
 * parameters, ? ... ? becomes $1 ... $2.
 */
#include "sql/parameters.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlkit/printer.hpp>

namespace lumaret::sql {

std::expected<void, RewriteError> number_anonymous_parameters(sqlkit::Statement& statement, SqlDialect dialect) {
  std::vector<sqlkit::Parameter*> parameters = sqlkit::parameters(statement);
  auto anonymous = [](const sqlkit::Parameter* p) { return !is_numbered_or_named(*p); };
  // With no parameters, or none of them anonymous, the statement is left as it is.
  if (std::ranges::none_of(parameters, anonymous)) return {};
  if (!std::ranges::all_of(parameters, anonymous))
    return refuse_statement(
        "a statement whose anonymous ? parameters stand beside numbered or named ones is not supported when "
        "policies apply: the rewrite moves and copies them");
  std::string_view prefix;
  if (dialect == SqlDialect::Sqlite) prefix = "?";
  else if (dialect.sqlkit_dialect().dollar_params) prefix = "$";
  else
    return refuse_statement(fmt::format(
        "anonymous ? parameters in {} are not supported when policies apply: the rewrite moves and copies them, "
        "and {} has no numbered parameters",
        dialect.name(), dialect.name()));
  std::size_t n = 0;
  for (sqlkit::Parameter* parameter : parameters) parameter->text = std::string(prefix) + std::to_string(++n);
  return {};
}

bool is_numbered_or_named(const sqlkit::Parameter& parameter) { return parameter.text != "?"; }

}  // namespace lumaret::sql
