// Where a check that calls a function (KILL, a UDF, the UI) meets only the rows that reach a SELECT's answer.
//
// A database plans a SELECT as it likes: a condition written over the SELECT's rows may be evaluated below
// its joins and filters, on rows they then drop (SQLite and PostgreSQL inline a CTE and push its filters
// into the scans; DuckDB pushes a WHERE term onto the one table it reads). A value computed by a window
// function is there only once the rows of its SELECT are: no condition that reads one is evaluated before
// the SELECT's joins, WHERE, GROUP BY and HAVING have run. The wraps compute their pass column through a
// window and so never copy the SELECT's filters (which would double the statement at each level of nested
// subqueries).
//
// A row that an outer join fills with NULLs for a table that has no matching row is no row of that table:
// a policy on the table does not check it. The join's ON condition tells it apart: it holds on each row
// where the table's row is real.
#pragma once

#include <optional>
#include <span>

#include <sqlkit/ast.hpp>

#include "rewriter/plan/occurrences.hpp"

namespace lumaret::rewriter {

// Whether every row of the SELECT passes `pass` (a NULL fails), on each row, over all rows the SELECT
// computes (a window over them): NOT (max(CASE WHEN (pass) IS NOT TRUE THEN 1 ELSE 0 END) OVER () = 1).
sqlkit::Expr every_row_passes(sqlkit::Expr pass);

// Whether every row of a group passes `pass` (a NULL fails), as an aggregate of the group; true for the one
// group of an aggregate over no rows.
sqlkit::Expr every_group_row_passes(sqlkit::Expr pass);

// `pass` on each row, as a value the database can compute only once the SELECT's rows are there:
// CASE WHEN row_number() OVER () > 0 THEN pass END.
sqlkit::Expr after_the_rows(sqlkit::Expr pass);

// The condition that holds on each row of the SELECT where the rows of the relations at `paths` are real:
// the ON conditions of the outer joins that fill those relations with NULLs (LEFT joins they are the right
// side of, RIGHT joins they are the left side of), and for a USING join the filled side's join columns being
// set. None when there is none, or when `paths` is empty. A condition with a subquery is left out (the check
// then meets the NULL-filled row, as a failing row): copied, it would multiply the statement at every level
// of nesting; so is a USING join whose filled side is a chain of joins or a NATURAL join.
std::optional<sqlkit::Expr> real_rows_condition(const sqlkit::Select& select, std::span<const FactorPath> paths);

// The conjuncts of `filter` that hold no subquery, ANDed: a copy of them grows a statement by a bounded
// factor, whatever the nesting.
std::optional<sqlkit::Expr> flat_conjuncts(const std::optional<sqlkit::Expr>& filter);

}  // namespace lumaret::rewriter
