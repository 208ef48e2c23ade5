/*
 * Prints nodes with the dialect's sqlkit settings; a statement the checked printer rejects becomes
 * a refusal carrying the printer's own message.
 */
#include "sql/render.hpp"

#include <sqlkit/printer.hpp>

namespace lumaret::sql {

std::string render_expr(const sqlkit::Expr& expr, SqlDialect dialect) {
  return sqlkit::to_sql(expr, dialect.sqlkit_dialect());
}

std::expected<std::string, RewriteError> render_statement(const sqlkit::Statement& statement, SqlDialect dialect) {
  auto text = sqlkit::to_sql_checked(statement, dialect.sqlkit_dialect());
  if (!text) return refuse_statement(std::move(text.error().message));
  return std::move(*text);
}

}  // namespace lumaret::sql
