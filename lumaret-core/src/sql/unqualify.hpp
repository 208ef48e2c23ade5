// Removing one table's qualifier from the column references of an expression.
#pragma once

#include <string_view>

#include <sqlkit/ast.hpp>

namespace lumaret::sql {

// Every column reference of two or more parts whose first part equals `table` (compared without quotes,
// ASCII case-insensitively) becomes its last part alone, quote style kept: t.a gives a and t.s.c gives c.
// Only the first part is compared, so a table text with a dot never matches. Every expression form is
// walked, up to (not into) subqueries.
sqlkit::Expr unqualify_table_refs(sqlkit::Expr e, std::string_view table);

}  // namespace lumaret::sql
