// The type of an untyped value that the rewrite moved into a CTE or a derived table of its own.
//
// PostgreSQL types a NULL, a string literal or a parameter (an untyped value) from the values around it: in
// an operand of a set operation, as the other operand's value at its position; in the SELECT of an INSERT,
// as the column it fills; where a CTE or a derived table returns it, as text. The engine's wraps (the KILL
// and UDF wraps, the LIMIT wrapper's CTE, a QUALIFY written as a derived table) move a SELECT's items into
// a CTE or a derived table, where the database would read such a value as text, and a set operation or an
// INSERT over the wrap then fails ("UNION types text and integer cannot be matched"). This pass gives each
// such value the type the statement as written gives it: CAST(value AS type) inside the wrap. DuckDB reads
// a NULL that a CTE returns as an integer, which a set operation then takes for the type of the other
// operand's booleans (true becomes 1): there a NULL gets the other operand's type too.
#pragma once

#include <expected>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "catalog.hpp"
#include "diagnostics.hpp"
#include "rewriter/names.hpp"
#include "sql/dialect.hpp"

namespace lumaret::rewriter {

// Over the rewritten statement, on PostgreSQL (on DuckDB a NULL in a set operation): each untyped value that a wrap of the engine's (a name
// `names` gave) returns as an operand of a set operation, or as the rows of an INSERT, gets the type of the
// other operand's value at its position (from the statement, the catalog's column types, the database's own
// typing of the value: `typed_null_of`), or of the column it fills (the catalog's type). None is needed where
// the other value is untyped too (text, as the database gives). Refused on PostgreSQL where that type cannot
// be told.
std::expected<void, RewriteError> type_wrapped_untyped_values(sqlkit::Statement& statement, SqlDialect dialect,
                                                              const NameAllocator& names, const TableCatalog& catalog,
                                                              const AggregateRegistry& registry);

}  // namespace lumaret::rewriter
