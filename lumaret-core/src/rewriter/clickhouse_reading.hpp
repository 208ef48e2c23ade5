// ClickHouse reads some SQL otherwise than SQL does, as the connection's settings decide: an outer join fills
// the missing side with the column type's default (`join_use_nulls`), an aggregate over no rows gives the
// type's default (`aggregate_functions_null_for_empty`), and a UNION, EXCEPT or INTERSECT without ALL or
// DISTINCT means what `union_default_mode`, `except_default_mode` and `intersect_default_mode` say (by
// default EXCEPT and INTERSECT keep duplicates); a connection may also have NULL IN (NULL) be true
// (`transform_null_in`) or a JOIN keep one matching row (`join_default_strictness`). The engine reads a
// statement as SQL does, and the checks it writes rely on that reading: an anti-join's `o.id IS NULL`, a NOT
// EXISTS written as a LEFT JOIN, a group check over no rows, the DISTINCT of a split set operation. So a
// statement printed for ClickHouse says it itself, whatever the connection's settings:
//
//   SELECT c.id FROM c LEFT JOIN o ON o.c = c.id WHERE o.id IS NULL EXCEPT SELECT x.id FROM x
//   SELECT c.id FROM c LEFT JOIN o ON o.c = c.id WHERE o.id IS NULL EXCEPT DISTINCT SELECT x.id FROM x
//     SETTINGS join_use_nulls = 1, aggregate_functions_null_for_empty = 1, transform_null_in = 0,
//     join_default_strictness = 'ALL'
//
// The SETTINGS clause of the top query holds for every query of the statement (and for the SELECT of an
// INSERT ... SELECT). The statement's own SETTINGS, in any of its queries, may only repeat that reading:
// `join_use_nulls = 0` or `except_default_mode = 'ALL'` would have the database read the statement otherwise
// than the engine, and what another setting does to the checks the engine cannot tell (`limit` cuts a
// SELECT's rows, `max_result_rows` may too), so any other is refused: the connection's settings are the
// host's, the statement's are its author's. A statement that no policy reads holds no check and is printed
// without it.
#pragma once

#include <expected>
#include <string>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "sql/dialect.hpp"

namespace lumaret::rewriter {

// The statement made to say that it is read as SQL reads it, where `dialect` is ClickHouse; elsewhere
// nothing changes.
std::expected<void, RewriteError> state_sql_reading(sqlkit::Statement& statement, SqlDialect dialect);

// The SQL handed back to the host for a statement the engine has read: `state_sql_reading`, then printed.
std::expected<std::string, RewriteError> render_read_statement(sqlkit::Statement& statement, SqlDialect dialect);

}  // namespace lumaret::rewriter
