// EXISTS and IN subqueries on a policy table turned into joins, so that an aggregate policy on that table is
// checked per correlation key, in the SELECT that reads the subquery:
//
//   SELECT ... FROM o WHERE EXISTS (SELECT * FROM t WHERE t.k = o.x AND r)
//   SELECT ... FROM o JOIN (SELECT k AS k, agg AS agg_0 FROM t WHERE r GROUP BY k) AS exists_subquery
//     ON o.x = exists_subquery.k WHERE exists_subquery.agg_0 <op> threshold
//
// and `o.x IN (SELECT t.k FROM t WHERE r)` alike, with the metric column `__lumaret_filter_in_metric_{id}`
// on a derived table aliased "in_subquery". The derived table holds one row per key, so the join keeps the
// outer rows the subquery kept and never repeats one. The check of the joined metric goes into WHERE of a
// SELECT that does not aggregate, and, as max(metric) <op> threshold, into HAVING of one that does.
//
// A join takes the active REMOVE policies whose constraint compares an aggregate over the table's rows with
// a constant (every column of the left side inside an aggregate call, no column on the right side), whose
// sources the subquery reads and the SELECT does not. Every other policy of the table (row-level REMOVE,
// KILL, UDF, RELATION UDF, other constraints) is enforced by the derived table's own scope, as it was by the
// subquery's. A subquery is joined only when the join means what the subquery meant; otherwise it stays,
// and is checked per key in place (`check_subqueries_per_key`):
// - an EXISTS, NOT EXISTS or IN conjunct of WHERE (NOT IN keeps its meaning and stays); a NOT EXISTS is
//   left-joined beside the FROM item of its outer key, and a row is kept where the checks of its key do not
//   all hold (`(exists_subquery.agg_0 > 0) IS NOT TRUE`: no row of the key, or rows that fail);
// - the subquery a plain SELECT of one named table (no WITH, ORDER BY, limits, windows or nested
//   subqueries); an EXISTS correlated through exactly one equality of a column of that table with a column of
//   the outer query and nothing else; an IN whose subquery is not correlated, returns one column and either
//   does not aggregate or groups by that column alone;
// - every column it reads known to be the table's: qualified by its name, or named by the catalog (a table
//   named like a CTE in reach is that CTE, and is not joined);
// - the outer SELECT without an unqualified wildcard (which would return the derived table's columns) and
//   outside an INSERT or UPDATE;
// - both keys columns of catalog tables whose types compare exactly as the derived table's grouping tells
//   keys apart (`exact_comparison_class`): where `=` is looser (a NOCASE text against a text, a text against
//   an integer, a BIGINT against a DOUBLE), one outer row would meet several groups, each checked on part of
//   the rows the subquery matched, and come back once per group.
// The names the joins write (aliases, key and metric columns) are made unique against every name the SELECT
// mentions, so that none of its references reads one of them.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "rewriter/context.hpp"

namespace lumaret {
class AggregateRegistry;
class LumaretRewriter;
class TableCatalog;
}

namespace lumaret::rewriter {

// A derived table that a join put into the SELECT, and the policies whose checks the join carries: its own
// scope leaves those to the checks and enforces every other policy of its table.
struct JoinedSubquery {
  sqlkit::Query* query = nullptr;
  // The table the derived table reads.
  TableKey table;
  PolicyIdSet policy_ids;
  // The keys the derived table needs (`key IN (SELECT ...)` over an outer table that the SELECT's WHERE
  // narrows), which read that table under no policy: put into its WHERE only once it is rewritten.
  std::optional<sqlkit::Expr> needed_keys;
};

// Once the derived tables are rewritten, narrows the rows each reads: to the keys it needs (put into its
// WHERE) and, for a costly metric, to the groups its HAVING keeps (`read_only_kept_groups`): in the SELECT
// that reads its table, the derived table's own, or, where a RELATION UDF's wrap computes its rows in a CTE,
// that CTE's. A rewritten derived table whose table no such SELECT reads reads every row.
void narrow_joined_rows(std::vector<JoinedSubquery>& joined, const AggregateRegistry& registry,
                        const TableCatalog& catalog);

// What the joins of one SELECT did: the policies they enforce, the checks of their metrics (applied once
// the SELECT is analysed, `apply_in_semijoin_policy_filters`) and the derived tables they made.
struct SubqueryJoins {
  PolicyIdSet handled;
  std::vector<ExtraQmkFilter> checks;
  std::vector<JoinedSubquery> joined;
};

// A subquery's SELECT whose scope leaves the policies to the per-key checks beside it.
struct CheckedSubquery {
  const sqlkit::Select* select = nullptr;
  PolicyIdSet policy_ids;
};

// The EXISTS, IN and scalar subqueries of the SELECT that no join took, on a table with a policy that a join
// would check per key, each checked per key in place of its own scope's row-by-row check (the SELECT's joins
// already made, `rewrite_subqueries_as_joins`):
//   x IN (SELECT k FROM t ... WHERE r)   a conjunct of WHERE, gets the conjunct
//                                        (SELECT metric FROM t ... WHERE r AND x = k) op threshold
//   EXISTS (SELECT ... FROM t ... WHERE r)   a conjunct of WHERE, gets (SELECT metric FROM t ... WHERE r) op
//                                        threshold beside it; anywhere else it becomes
//                                        (EXISTS (...) AND ((SELECT ...) op threshold) IS TRUE), and NOT
//                                        EXISTS the negation of that
//   (SELECT v FROM t ... WHERE r)        a scalar subquery, becomes
//                                        CASE WHEN ((SELECT metric ...) op threshold) IS TRUE THEN (...) END
//   x NOT IN (SELECT k FROM t ...)     and an IN elsewhere than among the conjuncts of WHERE, where x and k
//                                        are columns whose catalog types compare exactly: the subquery keeps
//                                        the rows of its groups of k that pass (`k IN (SELECT k ... GROUP BY k
//                                        HAVING ...)`, the NULL group checked apart)
// over the rows of the subquery's FROM clause that its WHERE keeps (before its ORDER BY, limits, DISTINCT
// or windows pick among them), with the same correlations: the rows of the outer row's key, by the
// comparison the query itself makes. An EXISTS or scalar subquery that groups is checked so too (groups
// finer than the key would each be checked on part of its rows), and so is an IN whose item is no
// aggregate's value; an IN, ANY or ALL over an aggregate's values checks its own groups and is left alone.
// Refused: any other subquery that would read such a table's rows one by one (NOT IN and IN outside the
// conjuncts of WHERE with other keys, ANY, ALL and ARRAY subqueries, set operations, a subquery with WITH,
// a subquery reading the table twice, an IN value whose columns could be the subquery's, copied conditions
// with a call that reads no column), and any subquery of the SELECT as written that reads such a table's rows
// one by one through a derived table or CTE. Returns the SELECTs whose scopes leave the checked policies to the
// checks: each check's own, and the subquery's.
std::expected<std::vector<CheckedSubquery>, RewriteError> check_subqueries_per_key(const LumaretRewriter& engine,
                                                                                  sqlkit::Select& select,
                                                                                  const RewriteContext& context);

// The EXISTS conjuncts of the SELECT's WHERE that can be joined, joined.
std::expected<SubqueryJoins, RewriteError> rewrite_exists_subqueries_as_joins_impl(const LumaretRewriter& engine,
                                                                                 sqlkit::Select& select,
                                                                                 const RewriteContext& context);

// The IN conjuncts of the SELECT's WHERE that can be joined, joined.
std::expected<SubqueryJoins, RewriteError> rewrite_in_subqueries_as_joins_impl(const LumaretRewriter& engine,
                                                                             sqlkit::Select& select,
                                                                             const RewriteContext& context);

// Both, EXISTS first, their results united.
std::expected<SubqueryJoins, RewriteError> rewrite_subqueries_as_joins(const LumaretRewriter& engine,
                                                                      sqlkit::Select& select,
                                                                      const RewriteContext& context);

// An EXISTS or NOT EXISTS conjunct of a SELECT's WHERE whose table's policies are all KILL policies on its
// single rows, checked in the SELECT around by the key the subquery is correlated by, so that the subquery
// calls no function and the database plans it as a semi- or anti-join:
//   [NOT] EXISTS (SELECT ... FROM t WHERE t.k = o.x AND r)        (several keys: a row value (o.x, o.y) IN)
// NOT EXISTS reads the passing rows only (`AND (pass) IS TRUE`), EXISTS every row as written; the rows of
// the SELECT around are checked where a failing row matches and no passing one does, which is exactly where
// the failing rows decide the conjunct:
//   o.x IN (SELECT t.k FROM t WHERE r AND (pass) IS NOT TRUE
//           AND NOT EXISTS (SELECT 1 FROM t AS f WHERE f.k = t.k AND r AND (pass) IS TRUE))
// (uncorrelated: the database computes the keys once). Wherever it fails, the conjunct answers as it would
// over the passing rows alone (NOT EXISTS) or over all rows (EXISTS), the same answer on both, so it may skip
// the checks of the SELECT's other rows; they read it through `guard`, an uncorrelated IN of the same keys.
// Taken only for a conjunct of WHERE whose subquery is a plain SELECT of one catalog table (no grouping,
// aggregate, DISTINCT, window, limit, WITH or nested subquery, and no call that answers otherwise when asked
// again), correlated only by equalities of a column of that table with a column of a catalog table of the
// SELECT's FROM, each of types that compare exactly (`exact_comparison_class`), on a database that evaluates a
// filter's CASE per row and plans subqueries inside it; where the SELECT does not read that table itself, its
// own tables have REMOVE and KILL policies only, and every policy naming the table is such a KILL policy.
// Anything else keeps the subquery's own check.
struct KeyedExists {
  // The conjunct's subquery, found again once its scope is rewritten (it stays in place).
  const sqlkit::Query* subquery = nullptr;
  std::size_t policy_id = 0;  // the first of `policy_ids`, which names the check
  PolicyIdSet policy_ids;
  // Where a failing row decides the conjunct for the outer row, and the conjunct as another check's guard.
  sqlkit::Expr fails;
  sqlkit::Expr guard;
};

// The conjuncts of the SELECT's WHERE so checked, each NOT EXISTS subquery narrowed to the passing rows.
std::expected<std::vector<KeyedExists>, RewriteError> check_exists_by_keys(const LumaretRewriter& engine,
                                                                          sqlkit::Select& select,
                                                                          const RewriteContext& context);

// The conjunct of the SELECT's WHERE that is the EXISTS of `exists`, once its subquery is rewritten; none if it
// is no longer one.
const sqlkit::Expr* keyed_conjunct(const sqlkit::Select& select, const KeyedExists& exists);

// The predicate of one check: `alias.metric op threshold`.
sqlkit::Expr semijoin_check_predicate(const ExtraQmkFilter& check);

// Applies the checks, in order, into WHERE: per outer row, before any grouping or limit. Fails, changing
// nothing, on an operator other than the six comparisons ("IN semijoin policy rewrite uses unsupported
// comparison operator").
std::expected<void, RewriteError> apply_in_semijoin_policy_filters(sqlkit::Select& select,
                                                                   std::vector<ExtraQmkFilter> checks);

}  // namespace lumaret::rewriter
