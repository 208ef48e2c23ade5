// SQLite's type affinity, as far as comparisons need it. SQLite compares a value of TEXT affinity (a column
// declared as text, a cast to text) with a number as text ('5' < 9 holds, '5' < 10 does not), and a value
// without affinity (a call, an aggregate, an operator) with a number by its own storage class, every text
// above every number.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <absl/functional/function_ref.h>
#include <sqlkit/ast.hpp>

namespace lumaret::sql {

// Whether SQLite gives a column declared as `type` a numeric affinity (INTEGER, REAL or NUMERIC), by its rules
// in their order: INT; then CHAR, CLOB or TEXT (text); then BLOB or no type (none); then REAL, FLOA or DOUB.
bool sqlite_numeric_affinity(std::string_view type);

// The declared type of the column `column` of the table that `qualifier` (the parts before the column's
// name, joined with ".") names; none when it is not known.
using ColumnTypeLookup =
    absl::FunctionRef<std::optional<std::string>(std::string_view qualifier, std::string_view column)>;

// Whether SQLite may give `e` TEXT affinity: a column whose type `types` does not show numeric (or that it
// cannot name), a CAST to a type without a numeric affinity, a scalar subquery (not looked into), and these
// in parentheses, under COLLATE or inside likely(), unlikely() or likelihood().
bool may_have_sqlite_text_affinity(const sqlkit::Expr& e, ColumnTypeLookup types);

}  // namespace lumaret::sql
