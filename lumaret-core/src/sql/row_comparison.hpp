// Row values compared as DuckDB compares them: field by field, in order, a NULL field equal to a NULL and
// above every value, so that the comparison of two rows is never NULL ((1, NULL, 1) >= (1, 1, 1) holds). The
// other databases compare rows by SQL's rule (NULL where a NULL field decides), so the comparison is written
// out over the fields.
#pragma once

#include <optional>

#include <absl/functional/function_ref.h>
#include <sqlkit/ast.hpp>

namespace lumaret::sql {

// Makes a pair of fields compare as DuckDB compares them (the collation of text), in place.
using FieldPair = absl::FunctionRef<void(sqlkit::Expr& left, sqlkit::Expr& right)>;

// The rows as a row value's fields, when `e` is one (in parentheses or not).
const sqlkit::Tuple* row_value(const sqlkit::Expr& e);

// `left op right` (op one of = <> < <= > >=) over two rows of as many fields, none of them a row: the
// equalities of the fields (IS NOT DISTINCT FROM), or a CASE on the first field that differs.
sqlkit::Expr row_comparison(const sqlkit::Tuple& left, sqlkit::BinaryOperator op, const sqlkit::Tuple& right,
                            FieldPair as_compared);

// Whether two rows can be compared so: as many fields, none of them a row.
bool comparable_rows(const sqlkit::Tuple& left, const sqlkit::Tuple& right);

}  // namespace lumaret::sql
