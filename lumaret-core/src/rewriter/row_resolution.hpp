// Policies whose failing rows go to a database function (KILL and UDF) wrap the SELECT block that reads
// their tables. The block's pass condition is computed once per output row in a CTE "t1", and the rows
// are routed by it:
//
//   kill wrap (the function "lumaret_kill"): passing rows are kept, every other row calls the kill function
//     SELECT * FROM (WITH t1 AS (SELECT items, pass AS __lumaret_policy_pass FROM ...)
//                    SELECT t1.c1, ..., t1.cn FROM t1
//                    WHERE t1.__lumaret_policy_pass OR CASE WHEN t1.__lumaret_policy_pass THEN true
//                                                          ELSE lumaret_kill() END) AS __lumaret_kill
//
//   tuple wrap (any other function f): passing rows are kept unchanged, every other row is handed to f,
//   whose result replaces it; a NULL result drops the row
//     SELECT * FROM (WITH t1 AS (...),
//                         t2 AS (SELECT t1.c1, ..., t1.cn FROM t1 WHERE t1.__lumaret_policy_pass),
//                         t3 AS (SELECT f(t1.c1, ..., t1.cn) AS __lumaret_resolved_row FROM t1
//                                WHERE t1.__lumaret_policy_pass IS NOT TRUE),
//                         t4 AS (SELECT __lumaret_resolved_row.c1, ..., __lumaret_resolved_row.cn FROM t3
//                                WHERE __lumaret_resolved_row IS NOT NULL)
//                    <t2's SELECT> UNION ALL <t4's SELECT>) AS __lumaret_tuple_resolution
//   With one output column c, t3 is SELECT f(t1.c) AS c ... and t4 is SELECT t3.c FROM t3 WHERE t3.c IS NOT NULL.
//
// A NULL pass condition is a failing row: the kill wrap calls the kill function for it and the tuple wrap
// hands it to f. The pass column's name gets a suffix ("_2", "_3", ...) when the block already has an
// output column of that name, so that a column of the query can never stand in for it.
//
// Inside the wrap every column has a name of its own: of two output columns of one name the second is
// called name_2 (and so on), and the wrapper's SELECT gives it back its name. A composite result of f
// names its fields as the wrap does. Columns that the query's ORDER BY needs and the block does not return
// travel through the wrap as hidden columns "__lumaret_order_1", ..., which the wrapper does not return.
//
// A block whose wildcard the catalog cannot expand keeps it on DuckDB for a kill wrap: the pass column is
// then the first column of "t1" (the database reads the first of two columns of one name) and the
// wrapper returns t1.* EXCLUDE (pass column).
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "rewriter/limit_wrapper.hpp"
#include "rewriter/names.hpp"
#include "sql/dialect.hpp"

namespace lumaret::rewriter {

inline constexpr std::string_view KILL_WRAP_ALIAS = "__lumaret_kill";
inline constexpr std::string_view TUPLE_WRAP_ALIAS = "__lumaret_tuple_resolution";

// An unquoted identifier: a name the engine makes for its wrappers.
sqlkit::Ident wrapper_ident(std::string_view name);

// qualifier.column, `qualifier` a wrapper's CTE or column and `column` as the wrapped SELECT names it.
sqlkit::Expr wrapper_column(std::string_view qualifier, const sqlkit::Ident& column);

// The columns of a SELECT (its items aliased already) as a query wrapping it reads them.
struct WrapOutput {
  // Per item, in projection order: the name the query's reader knows it by (`name`), and the name that is
  // unique within the SELECT (the same, unless an earlier item has that name). `names` is empty while every
  // item's two names are the same: a wrap of a million columns keeps one list of them.
  std::vector<sqlkit::Ident> names;
  std::vector<sqlkit::Ident> inner;

  const sqlkit::Ident& name(std::size_t i) const { return names.empty() ? inner[i] : names[i]; }
  bool renamed() const { return !names.empty() && names != inner; }
};

// Gives the first `count` items of `select` (all of them by default) unique names, in place, and returns
// its columns; the wrapper named `what` (in messages) reads them. Refused: a projection that names no
// column or holds a wildcard or another item of several columns (`is_multi_column_item`): the wrapper
// could not name every column it returns.
std::expected<WrapOutput, RewriteError> wrap_output_columns(sqlkit::Select& select, std::string_view what,
                                                            SqlDialect dialect, NameAllocator& names,
                                                            std::optional<std::size_t> count = std::nullopt);

// The wrapped columns of `select` (`columns`, from `wrap_output_columns`) as a wrapper's filters read them,
// by inner name. Made only where it is needed: it holds an entry per column, or, given `looked_up` (the
// lower-cased column names of the references that will be looked up), only the entries that can answer
// those look-ups (`output_column_of_reference` finds the same columns in both).
LimitedOutput wrapped_limited_output(const sqlkit::Select& select, const WrapOutput& columns,
                                     const absl::flat_hash_set<std::string>* looked_up = nullptr);

// The projection that gives the wrapped columns, read through `qualifier` (by bare name when it is empty),
// back their names. Where `dialect` cannot return two columns of one name from one relation, a column whose
// name an earlier one has keeps its unique inner name.
std::vector<sqlkit::SelectItem> restored_columns(std::string_view qualifier, const WrapOutput& columns,
                                                 SqlDialect dialect);

// The ORDER BY of a query whose body `select` a wrapper reads through `qualifier`, rewritten to read the
// wrapper: an item that names an output column (by position, name or expression, or a column that the
// output returns unchanged) reads that column; any other is computed in `select` as a hidden item named
// `hidden_base`_1, _2, ... (names from `names`), which the wrapper carries. With
// `star` set the outputs are not all known: positions are kept and every other item is hidden. A plain
// SELECT DISTINCT ordered by a column it does not return is refused.
std::expected<std::optional<sqlkit::OrderBy>, RewriteError> order_by_for_wrap(
    const std::optional<sqlkit::OrderBy>& order, sqlkit::Select& select, const WrapOutput& columns,
    std::string_view qualifier, std::string_view hidden_base, NameAllocator& names, std::string_view what,
    bool star = false);

// The block wrapped for `function` with `pass` as its pass condition: the kill wrap when `function` is exactly
// "lumaret_kill", the tuple wrap otherwise. Unaliased computed items are aliased first. A wildcard that is
// left (the catalog could not expand it) is kept on DuckDB by the kill wrap; otherwise refused, as is a
// block whose projection names no column and a block that is a wrap already. The wrap's CTEs, aliases and
// columns are named by `names`, which recognises them afterwards. The block's last `carried` items travel
// through the wrap beside each row, as they are, and are neither handed to the function nor returned by the
// wrapper (its derived table has them).
std::expected<sqlkit::Select, RewriteError> wrap_select_with_tuple_resolution(sqlkit::Select select, sqlkit::Expr pass,
                                                                              std::string_view function,
                                                                              NameAllocator& names,
                                                                              SqlDialect dialect = SqlDialect::DuckDb,
                                                                              std::size_t carried = 0);

// Lets the database compute the block that the tuple wrap `wrap` made where each of its two arms reads it,
// rather than store the block's rows first, where the dialect takes such a request. Only for a block whose
// rows are the same whenever it is computed (a table's rows and conditions on them).
void compute_wrapped_rows_where_read(sqlkit::Select& wrap, SqlDialect dialect);

// The kill wrap of the block, whose column `pass` is each row's own condition; the wrap checks, over all rows
// the block computes, that every row passes it (a window over that column, read one CTE out). For a
// database that cannot evaluate `pass` inside a window's argument. Refused as the kill wrap is.
std::expected<sqlkit::Select, RewriteError> wrap_select_with_kill_over_rows(sqlkit::Select select, sqlkit::Expr pass,
                                                                            NameAllocator& names, SqlDialect dialect);

// The SELECT whose rows a KILL or UDF wrap returns (the block with its pass column, as the CTE "t1" holds
// it) and how many of its first items the wrap returns; none where `select` is no such wrap or the wrap
// keeps a wildcard.
struct WrappedBlock {
  sqlkit::Select* select = nullptr;
  std::size_t returned = 0;
};
std::optional<WrappedBlock> wrapped_block(sqlkit::Select& select, const NameAllocator& names);

// Whether the query's body is a SELECT that a kill or tuple wrap made with names from `names`.
bool is_row_resolution_wrap(const sqlkit::Query& query, const NameAllocator& names);

// After the body of `query` has been wrapped, its ORDER BY reads the wrapper, which returns only the output
// columns: each ORDER BY item that names an output column reads it, and any other is carried through the
// wrap as a hidden column. Nothing happens when the body is not a wrap. Refused: a plain SELECT DISTINCT
// ordered by a column it does not return.
std::expected<void, RewriteError> remap_query_order_by_after_kill_wrap(sqlkit::Query& query, NameAllocator& names,
                                                                       SqlDialect dialect = SqlDialect::DuckDb);

}  // namespace lumaret::rewriter
