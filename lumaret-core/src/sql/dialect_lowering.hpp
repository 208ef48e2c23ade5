// Policy constraints are written in DuckDB's SQL. A policy expression that goes into a statement printed for
// another dialect is lowered first: each construct becomes the target's own form of the same meaning, or the
// rewrite is refused (code "unsupported_backend_capability", naming the construct). Nothing is printed that
// the target would read with another meaning: `a / b` divides doubles (an infinity by zero), `a // b` is the
// target's integer division (NULL by zero), `a ** b` its power, `x::DOUBLE` a cast to its own type name, LIKE
// keeps DuckDB's case sensitivity and escapes, SQLite's dates are counted in days, rounding goes half away
// from zero. Where the meaning hangs on a type the engine does not know, the form asks the database at run
// time; where the target has no value for DuckDB's (NaN in SQLite), the query stops with an error there.
// Text is compared in DuckDB's byte order whatever the collation of a column or database (SQLite's COLLATE
// BINARY, PostgreSQL's COLLATE "C"), row values as DuckDB compares them (a NULL field equal to a NULL and
// above every value), and arithmetic over decimal literals is written as DuckDB's exact result.
//
// The host's own statement is written in the target dialect and is never lowered. Where one of its
// expressions goes into a policy expression (a projected output or an assigned value that a policy names),
// `policy_form_of_statement_expr` first takes it to the DuckDB form that lowers back to it.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>

#include <absl/functional/function_ref.h>
#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "sql/dialect.hpp"

namespace lumaret::sql {

// Whether an operand is a column that the catalog types as a date (`is_date_type`).
using DateColumnTest = absl::FunctionRef<bool(const sqlkit::Expr&)>;
// The catalog's type of an operand that is a column, where the catalog gives one.
using ColumnTypes = absl::FunctionRef<std::optional<std::string>(const sqlkit::Expr&)>;

// `expr`, written in DuckDB's SQL, in the form of `target`. For DuckDB the expression comes back as it is.
// `planned` is the registry the statement's scopes were planned with: an aggregate of DuckDB that it does not
// know was placed as a plain function, and is refused rather than written as the target's aggregate.
// `date_columns`, where given, tells the columns that hold dates: the days between two of them are written
// in the target's form (ClickHouse's dateDiff, which also takes its Date32). `column_types`, where given,
// tells the columns of text, whose comparisons are written in DuckDB's byte order where the database's
// collation would order them otherwise. A subtree equal to one of `statement_exprs` (the statement's own
// expressions in their policy form, `policy_form_of_statement_expr`) keeps the meaning it has in the
// statement: its comparisons and numbers are written as the statement wrote them.
std::expected<sqlkit::Expr, RewriteError> lower_policy_expr(sqlkit::Expr expr, SqlDialect target,
                                                            const AggregateRegistry& planned,
                                                            const DateColumnTest* date_columns = nullptr,
                                                            const ColumnTypes* column_types = nullptr,
                                                            std::span<const sqlkit::Expr> statement_exprs = {});

// Whether a catalog type names a date: DATE or ClickHouse's Date32, also under Nullable or LowCardinality.
bool is_date_type(std::string_view type);

// `expr`, written in `target` by the host, in the DuckDB form that `lower_policy_expr` (with `planned`) turns
// back into `expr`; refused (code "unsupported_backend_capability") when it has no such form.
std::expected<sqlkit::Expr, RewriteError> policy_form_of_statement_expr(const sqlkit::Expr& expr, SqlDialect target,
                                                                        const AggregateRegistry& planned);

}  // namespace lumaret::sql
