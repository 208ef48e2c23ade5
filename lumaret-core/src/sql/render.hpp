// Syntax-tree nodes back to SQL text, through the one printer.
#pragma once

#include <expected>
#include <string>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "sql/dialect.hpp"

namespace lumaret::sql {

// The printed SQL of the node; literals are escaped for `dialect`.
std::string render_expr(const sqlkit::Expr& expr, SqlDialect dialect = SqlDialect::DuckDb);
// The SQL handed back to the host: refused (Unsupported) where the statement cannot be printed so that
// the database reads it back as the same statement (an empty identifier, a NUL in a literal, ...).
std::expected<std::string, RewriteError> render_statement(const sqlkit::Statement& statement,
                                                          SqlDialect dialect = SqlDialect::DuckDb);

}  // namespace lumaret::sql
