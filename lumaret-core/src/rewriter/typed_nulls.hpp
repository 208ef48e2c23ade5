// NULL of the type a value has, as the database itself types it: what stands for a value where only its type
// counts (a placeholder of a UNION ALL operand, an untyped value given the type the statement gives it).
#pragma once

#include <optional>
#include <string>

#include <absl/functional/function_ref.h>
#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"

namespace lumaret::rewriter {

// NULL of the type `type` names: CAST(NULL AS type).
sqlkit::Expr typed_null(std::string type);

// `CASE WHEN false THEN value END`; where `value` aggregates or is a window's value, `(SELECT value)` in its
// place (its columns being values of no row).
sqlkit::Expr null_typed_as(sqlkit::Expr value, bool aggregates);

// NULL of the type of a column reference (a bare or qualified name); none where it is not known.
using ColumnNulls = absl::FunctionRef<std::optional<sqlkit::Expr>(const sqlkit::Expr& column)>;

// NULL of the type of `value` as the database types it: `null_typed_as(value)` with each column read as NULL
// of its type (`columns`) and each parameter as an untyped NULL, which the database types from the value
// around it as it types the parameter. None where `columns` does not know a column the value reads, or the
// value reads a subquery.
std::optional<sqlkit::Expr> typed_null_of(sqlkit::Expr value, ColumnNulls columns, const AggregateRegistry& registry);

}  // namespace lumaret::rewriter
