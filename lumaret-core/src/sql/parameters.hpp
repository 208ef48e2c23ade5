// Parameters that the host binds by position, kept bound to the same values when the rewrite moves a
// subquery ahead of the WHERE that held them, or copies a clause.
#pragma once

#include <expected>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "sql/dialect.hpp"

namespace lumaret::sql {

// Gives every anonymous parameter (`?`) of the statement its position as a number, in the form the dialect
// binds by number (`$n`; `?n` in SQLite), so that wherever the rewrite puts it, and however often, it reads
// the value the host hands in at that position. Refused: anonymous parameters beside numbered or named
// ones (the numbers would not say the same), and anonymous parameters in a dialect without numbered ones.
std::expected<void, RewriteError> number_anonymous_parameters(sqlkit::Statement& statement, SqlDialect dialect);

// Whether `parameter` is bound by number or by name (anything but an anonymous `?`): wherever it is copied in
// the statement it reads the same value.
bool is_numbered_or_named(const sqlkit::Parameter& parameter);

}  // namespace lumaret::sql
