// How a policy expression reads one value of a dimension (a table or subquery that the constraint names
// beside the policy's sources), and how those reads become SQL once the statement is rewritten.
//
// A read looks the dimension's row up by the values that the constraint equates with its key columns, in a
// scalar subquery over a lookup of the dimension:
//
//   policy  sum(t.amount * r.rate) > 100 AND r.region = t.region        (dimension r)
//   r.rate  (SELECT __lumaret_dim.__lumaret_value
//            FROM (SELECT __lumaret_dimension.rate AS __lumaret_value,
//                         __lumaret_dimension.region AS __lumaret_key_1,
//                         count(*) OVER (PARTITION BY __lumaret_dimension.region) AS __lumaret_rows
//                  FROM r AS __lumaret_dimension) AS __lumaret_dim
//            WHERE __lumaret_dim.__lumaret_key_1 = t.region AND __lumaret_dim.__lumaret_rows = 1)
//
// So the dimension never changes the rows of the query that reads it: a key that matches no row of the
// dimension, or several, reads NULL (and the constraint's own equality on that key, NULL too, fails),
// whatever the catalog says about the key's uniqueness. The lookup reads the dimension under the policy's
// own name for it, never a table or alias of the query, and exposes only columns of the engine's names,
// which no key can mean.
//
// A dimension that the constraint links to nothing has no key: its lookup has one row when the dimension
// holds exactly one row (`count(*) OVER ()`), none otherwise.
//
// While the rewrite moves a policy expression about (columns qualified by the query's aliases, outputs
// substituted, values carried up through derived tables or into a wrapper), a read is a call of the
// engine's own function `__lumaret dimension` (a name that no SQL text can write: an unquoted identifier
// holding a blank) whose first argument is the lookup in short, as SQL text (`'SELECT rate, region FROM r'`:
// the value, then the key columns), and whose other arguments are the keys. Every pass treats the keys as it
// treats the constraint's other columns, and none sees the tables of the lookup: no policy of the query's
// applies to them, as none applies to the rest of a policy's own evaluation. `resolve_dimension_reads` then
// turns every such call of the rewritten statement into SQL: where a SELECT evaluates the read row by row
// and a join plainly changes nothing else of it, a column of one lookup per dimension and keys, left-joined
// to the FROM item its keys read (dimension_reads.cpp says where), provided that the catalog's types show
// each key comparing with its key column exactly as the lookup groups that column; elsewhere the subquery
// above, which fails on a row that two rows of the lookup match. A read left
// anywhere else would make the printed SQL fail to parse, never read another table.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "catalog.hpp"
#include "diagnostics.hpp"
#include "identifiers.hpp"
#include "rewriter/names.hpp"
#include "sql/dialect.hpp"

namespace lumaret::rewriter {

// The lookup of `relation` (a named table or a derived table without alias) for `column` (none: the value
// 1, which says that the row is there), keyed by `key_columns` in order.
sqlkit::Query dimension_lookup(sqlkit::TableFactor relation, std::optional<sqlkit::Ident> column,
                               const std::vector<sqlkit::Ident>& key_columns);

// The keys of every table name that `query` reads, at any depth (table functions' names among them).
std::vector<TableKey> tables_read_by(const sqlkit::Query& query);

// The read of a lookup's value for `keys`, one per key column of the lookup, in order.
sqlkit::Expr dimension_read(sqlkit::Query lookup, std::vector<sqlkit::Expr> keys);

// A read that cannot be made: resolving it refuses the statement with `message`.
sqlkit::Expr failed_dimension_read(std::string message);

bool is_dimension_read(const sqlkit::Expr& expr);

// Whether `expr` holds a subquery, or a dimension read (which stays one where no lookup is joined).
bool reads_subquery(const sqlkit::Expr& expr);

// Turns every read of the statement into a column of a joined lookup or into its subquery, the statement
// being printed for `dialect`; `catalog` gives the types of the columns that keys compare.
// Refused: a key that names one of the lookup's own columns or holds a subquery of its own, a lookup that
// reads a table named like a CTE of the statement in reach (which would read the CTE instead), a dimension
// subquery in a statement of another dialect than DuckDB (it is written in DuckDB's SQL), and a read that
// could not be made (`failed_dimension_read`). `registry` tells the aggregate calls of the statement, as it
// told them while the statement was rewritten.
std::expected<void, RewriteError> resolve_dimension_reads(sqlkit::Statement& statement, SqlDialect dialect,
                                                          NameAllocator& names, const TableCatalog& catalog,
                                                          const AggregateRegistry& registry);

}  // namespace lumaret::rewriter
