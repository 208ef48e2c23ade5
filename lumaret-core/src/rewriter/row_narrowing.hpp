// Conditions on the rows of one table of a SELECT that its WHERE implies: a row of the table that fails
// them is in no joined row the WHERE keeps, whatever the other relations hold. A resolution that reads the
// table's rows apart from the SELECT (a UDF's, before grouping) reads only the rows that pass them.
//
//   SELECT ... FROM lineitem, part
//   WHERE (p_partkey = l_partkey AND p_brand = 'a' AND l_quantity < 5)
//      OR (p_partkey = l_partkey AND p_brand = 'b' AND l_quantity > 9)
//
// implies, for lineitem's rows, `lineitem.l_quantity < 5 OR lineitem.l_quantity > 9` (each arm's conditions
// on lineitem alone) and `EXISTS (SELECT 1 FROM part WHERE part.p_partkey = lineitem.l_partkey AND
// (part.p_brand = 'a' OR part.p_brand = 'b'))` (the equalities every arm holds between the two tables, and
// the arms' conditions on part alone). The semi join's only join condition is the equality, so that the
// database may drive it from part's few rows through an index on lineitem.
//
// Only where every relation reaches the WHERE row by row and every column is told apart: a FROM of named
// tables separated by commas (no join, so no row filled with NULLs), each listed by the catalog, under
// distinct names. A condition is copied only where it reads nothing but those tables' columns and holds no
// node that may not be copied (`copyable_node`: no call, subquery or parameter). The semi join reads a
// table only where the caller vouches that its rows are the stored ones (no policy names it, no CTE of that
// name is in reach): the rows the SELECT joins are then among them.
#pragma once

#include <span>
#include <string>
#include <vector>

#include <sqlkit/ast.hpp>


namespace lumaret::rewriter {

// A FROM item that is a table the catalog lists: its columns, and whether the SELECT reads its rows as
// stored (no policy names the table and no CTE in reach has its name), so that a semi join may read them.
struct ListedRelation {
  std::size_t from_index = 0;
  const std::vector<std::string>* columns = nullptr;
  bool as_stored = false;
};

// A subquery of a WHERE, and the FROM items of its body that are tables the catalog lists.
struct ListedQuery {
  const sqlkit::Query* query = nullptr;
  std::vector<ListedRelation> listed;
};

// Whether a query returns its SELECT's rows as the FROM and WHERE give them: no WITH, ordering, limit, lock,
// DISTINCT, grouping, window or sample.
bool rows_as_read(const sqlkit::Query& query, const sqlkit::Select& select);

// The conditions, over the columns of the table at `table` (an index into the SELECT's FROM) qualified by
// the name the SELECT reads it by, that the SELECT's WHERE implies for its rows: the conditions on the
// table alone, then, where `semi_joins` (`drives_semi_joins_from_either_side`), one
// EXISTS per other table read as stored that equalities join to it. Nothing where the FROM is not a list
// of tables each of which `listed` holds.
std::vector<sqlkit::Expr> implied_row_conditions(const sqlkit::Select& select, std::size_t table,
                                                 std::span<const ListedRelation> listed, bool semi_joins);

// Where `select` is the body of the subquery expression `subquery`, which one conjunct of the WHERE of
// `enclosing` holds: for the table at `table` of `select` (FROM items `listed`), one EXISTS per table of
// `enclosing` (FROM items `enclosing_listed`) read as stored whose columns the equalities of `select`'s WHERE
// compare with the table's, under what the enclosing WHERE's other conjuncts imply for that table's rows.
// The subquery's value decides only the rows those conjuncts keep: a row of the table that no such row of
// theirs matches decides nothing. A conjunct of theirs may hold an IN subquery of `enclosing_queries` whose
// value is the same wherever it stands: a SELECT of rows as read, over tables each read as stored, that reads
// only their columns in nodes a copy may hold.
//
//   SELECT ... FROM lineitem, part WHERE p_brand = 'a' AND l_quantity < (SELECT avg(l_quantity) FROM lineitem
//   WHERE l_partkey = p_partkey): the subquery's lineitem rows take
//   EXISTS (SELECT 1 FROM part WHERE part.p_partkey = lineitem.l_partkey AND part.p_brand = 'a')
std::vector<sqlkit::Expr> enclosing_row_conditions(const sqlkit::Select& select, std::size_t table,
                                                   std::span<const ListedRelation> listed,
                                                   const sqlkit::Select& enclosing, const sqlkit::Query& subquery,
                                                   std::span<const ListedRelation> enclosing_listed,
                                                   std::span<const ListedQuery> enclosing_queries = {});

// Whether `e` reads only columns of the one table of a SELECT's FROM, read as `name` with `columns` (bare, or
// qualified by `name`), and holds only nodes a copy may hold; `reads` requires it to read some column.
bool reads_only_table(const sqlkit::Expr& e, const sqlkit::Ident& name, const std::vector<std::string>& columns,
                      bool reads = true);

}  // namespace lumaret::rewriter
