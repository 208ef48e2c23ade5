// Conditions of a SELECT's WHERE (and of its inner joins' ON) copied into the derived tables and CTEs it
// reads, before their queries are rewritten, so that a check inside them skips the rows the SELECT rejects on
// their own values.
//
//   SELECT d.id FROM (SELECT id, region FROM t) AS d WHERE d.region <> 'north'
//   SELECT d.id FROM (SELECT id, region FROM t WHERE region <> 'north') AS d WHERE d.region <> 'north'
//
// The SELECT's WHERE keeps the condition; the copy, a condition the derived table's query then holds as
// written, drops only rows the SELECT drops: a condition of WHERE, or of an inner join's ON, over a
// relation's columns alone rejects a row of the relation whatever it is joined with. That holds only where the copy cannot change the rows the
// SELECT sees, and is made only there:
// - the relation reaches the WHERE row by row: no outer join fills it with NULLs (a NULL test would then
//   read the filled row), and no join picks or pairs its rows by others (ASOF, ANY, POSITIONAL);
// - its query computes each row from its own input row: one SELECT, without LIMIT, OFFSET, FETCH, a window,
//   QUALIFY, DISTINCT ON or a sample; a SELECT that groups takes only conditions over its GROUP BY keys
//   (which keep or drop whole groups), and none where it has HAVING or groups by sets;
// - the condition reads only columns that the query's items give as plain column references, and nothing
//   else: no subquery, call or parameter, and no operator that may fail on a row it did not meet before;
//   there it decides on the row's own values (`decides_on_own_values`);
// - a CTE is read only by the SELECT's FROM: read several times there, it takes the OR of the conditions
//   of its reads, each of which must have one.
#pragma once

#include <sqlkit/ast.hpp>

#include "rewriter/context.hpp"

namespace lumaret::rewriter {

// Whether `e` is a node a copied condition may hold: a column, a literal, a comparison, a logical or plain
// arithmetic operator, IS, IN (list), BETWEEN, LIKE, CASE or parentheses. No call, subquery or parameter, and
// no operator that may fail on a row (a division by zero) the condition is then evaluated on first.
bool copyable_node(const sqlkit::Expr& e);

// Into the WHERE of each derived table of `select`'s FROM (none the engine made), the conjuncts of
// `select`'s WHERE and inner joins' ON that read only its columns, written over the columns they stand for.
void copy_filters_into_derived_tables(sqlkit::Select& select, const RewriteContext& context);

// Into the WHERE of each CTE of `query`'s WITH (not RECURSIVE) that only the FROM of its body's SELECT
// reads, the OR of the conditions of its reads there.
void copy_filters_into_ctes(sqlkit::Query& query, const RewriteContext& context);

}  // namespace lumaret::rewriter
