// Which rows a check that calls a function (KILL, a UDF, the UI) meets, and where it goes.
//
// A failing row whose presence can change a SELECT's answer is checked; a row that an inner join or the
// WHERE rejects on its own joined values may be skipped. A database plans a SELECT as it likes: a condition
// written over the SELECT's rows may be evaluated below its joins and beside its other filters, on rows they
// then drop. A check in WHERE goes inside a CASE behind copies of the conditions that may skip a row (CASE
// branches are evaluated in order), and reads the joined tables so that it stays above the joins. Where every
// row a limit picks decides the answer, the check is a window over them all, a value the database has only
// once the rows are there.
//
// A row that an outer join fills with NULLs for a table that has no matching row is no row of that table:
// a policy on the table does not check it. The join's ON condition tells it apart: it holds on each row
// where the table's row is real.
#pragma once

#include <optional>
#include <span>

#include <sqlkit/ast.hpp>

#include "rewriter/names.hpp"
#include "rewriter/plan/occurrences.hpp"
#include "rewriter/subquery_reads.hpp"
#include "sql/dialect.hpp"

namespace lumaret::rewriter {

// Whether every row of the SELECT passes `pass` (a NULL fails), on each row, over all rows the SELECT
// computes (a window over them): NOT (max(CASE WHEN (pass) IS NOT TRUE THEN 1 ELSE 0 END) OVER () = 1).
// With `kill_in_window`, a failing row calls the kill function in the window's argument (THEN CASE WHEN
// lumaret_kill() THEN 1 ELSE 1 END): the window reads every row of the SELECT, and no filter of a query
// around, which the database may move in beside a check that reads the column, comes before it.
sqlkit::Expr every_row_passes(sqlkit::Expr pass, bool kill_in_window = false);

// Whether every row of a group passes `pass` (a NULL fails), as an aggregate of the group; true for the one
// group of an aggregate over no rows.
sqlkit::Expr every_group_row_passes(sqlkit::Expr pass);

// The condition that holds on each row of the SELECT where the rows of the relations at `paths` are real:
// the ON conditions of the outer joins that fill those relations with NULLs (LEFT joins they are the right
// side of, RIGHT joins they are the left side of), and for a USING join the filled side's join columns being
// set. None when there is none, or when `paths` is empty. A condition with a subquery is left out (the check
// then meets the NULL-filled row, as a failing row): copied, it would multiply the statement at every level
// of nesting; so is a USING join whose filled side is a chain of joins or a NATURAL join.
std::optional<sqlkit::Expr> real_rows_condition(const sqlkit::Select& select, std::span<const FactorPath> paths);


// A SELECT's WHERE as a check that calls a function reads it. A check must meet every failing row whose
// presence can change the answer; it may skip a row that the WHERE rejects on its own joined values, and so
// a row the SELECT's inner joins reject. A conjunct decides that only where it reads no column of a relation
// that an outer join may fill with NULLs (in place of the policy table's row, the NULL-filled row would be
// rejected or kept otherwise), or is a comparison that rejects the NULL-filled row too; and where it holds a
// subquery, only where that reads none of the tables the failing rows come from (`subqueries_may_read`), so
// that it answers alike once they are gone.
struct RowFilters {
  // Conjuncts that decide on the row's own values and hold no call: they stay in WHERE, where the database
  // plans its joins by them, and are copied into the check's guard (evaluated again they answer alike).
  std::vector<sqlkit::Expr> copied;
  // Conjuncts that decide on the row's own values through a call (which may answer otherwise when asked
  // again), and those that another policy added: they stay in WHERE, and the check is made only where their
  // evaluation inside it, before it, holds.
  std::vector<sqlkit::Expr> first;
  // Every other conjunct: evaluated once, in the check, after it (a row they reject is checked).
  std::vector<sqlkit::Expr> after;
  // The ON conditions (their conjuncts without a call or subquery) of the inner joins whose rows no later
  // outer join fills with NULLs: the rows they reject are none of the SELECT's.
  std::vector<sqlkit::Expr> joined;
  // Keyed conjuncts (below): they stay in WHERE, out of the check, which reads them through their guard forms.
  std::vector<sqlkit::Expr> kept;
  std::vector<sqlkit::Expr> keyed_guards;
};

// A conjunct of the WHERE that the check itself answers for where a failing row decides it (an EXISTS checked
// by key, `check_exists_by_keys`): wherever it rejects a row it does so whether or not the failing rows are
// there, so it may skip the check; it stays among the conjuncts of WHERE, where the database joins by it, and
// the guard reads `guard`, an equivalent form (none: the guard needs none).
struct KeyedConjunct {
  sqlkit::Expr conjunct;
  std::optional<sqlkit::Expr> guard;
};

// The split of the WHERE of `select`, whose first `written` conjuncts (`flatten_and`) the statement wrote;
// the rest another policy added. `pass`, the condition checked: where it reads no column of a relation an
// outer join fills with NULLs (the policy's rows are never filled), a conjunct over such columns decides on
// the row's own values too. `failing`: the tables the failing rows come from (none: a subquery may read
// any of them). `keyed`: the written conjuncts the check answers for.
RowFilters split_row_filters(const sqlkit::Select& select, std::size_t written, const sqlkit::Expr& pass,
                             const FailingSources& failing = {}, std::span<const KeyedConjunct> keyed = {});

// Whether `conjunct`, written in the WHERE of `select`, decides on the row's own values as `split_row_filters`
// tells them for a check that may read any of its relations.
bool decides_on_own_values(const sqlkit::Select& select, const sqlkit::Expr& conjunct);

// Whether a failing row can change the answer of `select` without being one of its rows, so that a check
// over the rows of its answer alone would not meet it: a row of a group that HAVING rejects (where the SELECT
// is `grouped`), a row QUALIFY drops after the windows read it, or a row that a conjunct of its WHERE deciding
// on more than the row's own joined values rejects (`split_row_filters`).
bool rows_decide_unseen(const sqlkit::Select& select, std::size_t written, bool grouped, const sqlkit::Expr& pass,
                        const FailingSources& failing = {});

// Whether `order`, ranking the rows of `select` for a limit, reads a relation that an outer join fills with
// NULLs where `pass` may read one too: a failing row of that relation ranked below the limit leaves, when
// removed, its partner row filled with NULLs, which may rank among the rows the limit picks.
bool ranking_reads_filled(const sqlkit::Select& select, const std::optional<sqlkit::OrderBy>& order,
                          const sqlkit::Expr& pass);

// The conjuncts of a clause as `flatten_and` counts them (none without a clause).
std::size_t conjunct_count(const std::optional<sqlkit::Expr>& clause);

// The WHERE of `select` made of `filters`, checking `pass` on each row that can change the answer:
//   copied AND kept AND first AND CASE WHEN (first) IS NOT TRUE THEN false WHEN (joined AND copied) IS NOT TRUE THEN false
//                   WHEN (pass) IS NOT TRUE THEN on_fail ELSE after END
// The CASE evaluates its branches in order, whatever order the database gives the conjuncts of the WHERE
// (`pass` may ask a person), and the copies keep the check above the joins (it reads their tables). The guard
// forms of keyed conjuncts, which read the keys of a whole table, are asked of a failing row only:
//   ... WHEN (pass) IS TRUE THEN after WHEN (keyed guards) IS NOT TRUE THEN false ELSE on_fail END
// Where
// `dialect` rewrites a filter's terms by the constants other terms fix, each guard is asked through a
// subquery of the row's values, the ON condition of a LEFT JOIN of one row to one row (its names from
// `names`), which such a database neither reads as constants nor evaluates before those terms.
void put_row_check(sqlkit::Select& select, RowFilters filters, sqlkit::Expr pass, sqlkit::Expr on_fail,
                   SqlDialect dialect, NameAllocator& names);

// The WHERE of `select` made of `filters`, checking `pass` only on the rows that the conjuncts after the
// check reject (those it keeps are checked where a limit picks them):
//   copied AND first AND CASE WHEN (first) IS NOT TRUE THEN false WHEN (joined AND copied) IS NOT TRUE THEN
//   false WHEN (after) IS TRUE THEN true WHEN (pass) IS NOT TRUE THEN lumaret_kill() ELSE false END
// Nothing changes without such conjuncts.
void put_rejected_row_check(sqlkit::Select& select, RowFilters filters, sqlkit::Expr pass, SqlDialect dialect,
                            NameAllocator& names);

// The HAVING of `select`, whose first `written` conjuncts the statement wrote, checking `pass` on every group
// that HAVING keeps (a group is judged whole: one that HAVING drops changes no answer):
//   CASE WHEN (added) IS NOT TRUE THEN false WHEN (written) IS NOT TRUE THEN false
//        WHEN (pass) IS NOT TRUE THEN on_fail ELSE true END
void put_group_check(sqlkit::Select& select, std::size_t written, sqlkit::Expr pass, sqlkit::Expr on_fail);

}  // namespace lumaret::rewriter
