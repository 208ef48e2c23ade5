// Syntax-tree nodes back to SQL text, through the one printer.
#pragma once

#include <string>

#include <sqlkit/ast.hpp>

#include "sql/dialect.hpp"

namespace lumaret::sql {

// The printed SQL of the node; literals are escaped for `dialect`. Printing cannot fail.
std::string render_expr(const sqlkit::Expr& expr, SqlDialect dialect = SqlDialect::DuckDb);
std::string render_statement(const sqlkit::Statement& statement, SqlDialect dialect = SqlDialect::DuckDb);

}  // namespace lumaret::sql
