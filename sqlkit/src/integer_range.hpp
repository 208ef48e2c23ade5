#pragma once

// Which integer literals a dialect's databases read as the number written. Past its widest integer type a
// database reads a floating-point number instead (SQLite past 64 bits, DuckDB past 128), which rounds.

#include <string_view>

#include "sqlkit/dialect.hpp"

namespace sqlkit::detail {

// Whether `text`, a number literal's text (a leading '-' allowed), is a decimal integer that the
// dialect's databases may read as another value; `negated` says that a minus sign stands before it.
bool integer_literal_rounds(std::string_view text, bool negated, const Dialect& dialect);

}  // namespace sqlkit::detail
