#include "sql/render.hpp"

#include <sqlkit/printer.hpp>

namespace lumaret::sql {

std::string render_expr(const sqlkit::Expr& expr, SqlDialect dialect) {
  return sqlkit::to_sql(expr, dialect.sqlkit_dialect());
}

std::string render_statement(const sqlkit::Statement& statement, SqlDialect dialect) {
  return sqlkit::to_sql(statement, dialect.sqlkit_dialect());
}

}  // namespace lumaret::sql
