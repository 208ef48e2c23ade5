// What to do, in one SELECT block, with the rows that fail each applicable policy: the policy's filter
// for the block together with its resolution. REMOVE filters and UI predicates are ANDed into WHERE (HAVING
// in an aggregating block, for a filter that aggregates); each UDF policy wraps the block in a tuple
// resolution and the KILL policies together wrap it once in a kill query (rewriter/row_resolution.hpp). A
// RELATION UDF policy is applied to the whole query (rewriter/relation_resolution.hpp); a UI predicate
// hands the failing rows to a person (rewriter/ui_resolution.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <sqlkit/ast.hpp>

#include "catalog.hpp"
#include "diagnostics.hpp"
#include "policy.hpp"
#include "policy_store/policy_store.hpp"
#include "rewrite_stats.hpp"
#include "rewriter/answer_rows.hpp"
#include "rewriter/context.hpp"
#include "rewriter/plan/applicability.hpp"
#include "rewriter/plan/occurrences.hpp"
#include "rewriter/plan/statement_summary.hpp"
#include "rewriter/row_narrowing.hpp"

namespace lumaret::rewriter {

// What the UI resolution of one policy needs to know.
struct UiResolutionSpec {
  std::string constraint;
  std::optional<std::string> description;
  std::optional<std::string> sink;
  std::size_t policy_id = 0;
};

struct PolicyResolutionAction {
  enum class Kind : std::uint8_t {
    Filter,       // REMOVE
    Udf,          // KILL (function "lumaret_kill") and UDF
    RelationUdf,  // RELATION UDF: applied to the whole query, not to the block
    Ui,
  };

  Kind kind = Kind::Filter;
  // The policy, borrowed from the store for as long as the statement's rewrite reads it.
  const PolicyIr* named = nullptr;
  // The policy as a refusal names it (`policy_named`): written only when a message needs it.
  std::string concerns() const { return named ? policy_named(*named) : std::string(); }
  // The policy's pass condition in this block; for Ui the whole UI predicate over it.
  sqlkit::Expr filter;
  // The function of Udf and RelationUdf.
  std::string function;
  std::optional<std::string> description;
  // Ui only.
  std::optional<PolicyIr> policy;
  std::optional<UiResolutionSpec> spec;
  // The condition reads the block's output rows (`_OUTPUT_`, the columns an INSERT writes): in an aggregating
  // block it is checked on the groups the block returns, never on the rows before they are grouped.
  bool on_output_rows = false;

  // A UDF action of an aggregating block whose condition reads single rows: the rows of its table are
  // resolved where the block reads them, before they are grouped; the function receives the table's
  // columns. One entry per occurrence of the table.
  struct SourceRows {
    FactorPath path;
    // The condition on the occurrence's rows, read under its name.
    sqlkit::Expr filter;
    std::vector<std::string> columns;
    // The REMOVE filters and kill checks of the table's other policies, on the rows as read: a row they
    // reject never reaches the function, whose result could pass them.
    std::vector<sqlkit::Expr> checks;
    // The block's FROM items that are tables the catalog lists: the block's WHERE narrows the rows read
    // to those it can keep (`implied_row_conditions`).
    std::vector<ListedRelation> listed;
    // Those of the SELECT whose expressions hold the block's query, when it is a subquery expression's.
    std::vector<ListedRelation> enclosing_listed;
    // The subqueries of that SELECT's WHERE, each with the tables the catalog lists among its body's FROM.
    std::vector<ListedQuery> enclosing_queries;
  };
  std::vector<SourceRows> source_rows;

  // A KILL action's checks of the occurrences that a SEMI or ANTI join reads (the block returns none of
  // their columns): each goes into that join's ON condition, on the rows it matches. The action's filter
  // then checks the other occurrences only (true when there are none). A UI action's predicate on the
  // rows of a table an outer join fills with NULLs: it goes into that join's ON condition, and the filter
  // is true.
  std::vector<std::pair<FactorPath, sqlkit::Expr>> join_checks;

  // A KILL action of an EXISTS conjunct checked by key in this block (`check_exists_by_keys`): the conjunct,
  // which the check answers for.
  std::vector<KeyedConjunct> keyed;
};

// The action of one policy with `filter` as its pass condition, by the policy's resolution.
PolicyResolutionAction policy_resolution_action(const PolicyIr& policy, std::size_t policy_id, sqlkit::Expr filter);

// The function name of KILL resolutions.
inline constexpr std::string_view KILL_FUNCTION = "lumaret_kill";

// KILL policies, and UDF policies that name the kill function in any case.
bool is_kill(const PolicyResolutionAction& action);

// The tables the failing rows of the checks of `actions` (all but REMOVE filters) come from, which a subquery
// condition must not read to decide on a row's own values; with none told, every subquery may.
FailingSources failing_sources_of(std::span<const PolicyResolutionAction> actions, const RewriteContext& context);

// A RELATION UDF policy's filter reads the block's tables, which a KILL or UDF wrap hides.
inline constexpr std::string_view RELATION_WITH_ROW_RESOLUTION =
    "relation UDF resolution together with KILL or UDF resolutions in one SELECT scope is not supported yet";

// A RELATION UDF policy's flag covers the rows it reads: where a failing row that it cannot read (rejected by
// HAVING, a subquery condition or a test of an outer join's columns; under DISTINCT, windows or a limit) can
// change the answer, the policy is refused.
inline constexpr std::string_view RELATION_UNSEEN_ROWS =
    "a RELATION UDF policy on a SELECT whose HAVING, subquery conditions or tests of an outer join's columns "
    "decide its answer, under DISTINCT, windows or a limit, is not supported: its flag would not cover the rows "
    "they reject";

// The one RELATION UDF action of a block, null when it has none. Refused: two of them, and one together
// with a KILL or UDF action.
std::expected<const PolicyResolutionAction*, RewriteError> relation_udf_action(
    const std::vector<PolicyResolutionAction>& actions);

// Per policy, the table occurrences that push-down filters already constrain.
using PushedOccurrences = absl::flat_hash_map<std::size_t, std::vector<FactorPath>>;

// One action per applicable policy, in order, skipping the policies that derived-table propagation
// enforces. A policy's filter constrains the occurrences of its tables that `pushed` does not list for it.
// A UI policy gets its predicate over the block as it stands (`ui_pass_filter`), judging each group when
// its pass condition aggregates, else each row; refused: a second UI policy in the block, and a sink that
// is not the target of the INSERT or UPDATE (`check_ui_target`).
// In the LIMIT wrapper's inner pass, only the REMOVE policies' actions. `occurrences`, when given, are the block's table occurrences
// (`select_table_occurrences`), which the caller has at hand already.
std::expected<std::vector<PolicyResolutionAction>, RewriteError> build_policy_resolution_actions(
    const PolicyStore& store, const TableCatalog& catalog, RewriteStatsCell* stats, const sqlkit::Select& select,
    const RewriteContext& context, bool aggregate_scope, std::vector<ApplicablePolicy> applicable,
    ScopePlanDiagnostics& diagnostics, const PushedOccurrences& pushed = {},
    const std::vector<TableOccurrence>* occurrences = nullptr);

// In an aggregating block, a REMOVE or UI action's filter split (`split_grouped_filter`): `rows`, the WHERE
// predicate that checks the rows before they are grouped; the action keeps the group part as its filter, and
// `keep` is false when it has none. Any other action (KILL: `kill_pass_condition`), and one that reads the
// output rows, is left whole (no predicate, kept). A UI action's predicate is whole already: one that does
// not aggregate becomes `rows` entirely.
struct PreGroupingCheck {
  std::optional<sqlkit::Expr> rows;
  bool keep = true;
};
std::expected<PreGroupingCheck, RewriteError> take_pre_grouping_check(PolicyResolutionAction& action,
                                                                      const AggregateRegistry& registry);

// The part of a check's condition that judges single rows: all of it in a SELECT that does not group, its row
// part (`split_grouped_filter`) in one that does; none where it judges groups only. A group is checked whole
// wherever it is: only single rows can decide an answer without being among its rows.
std::expected<std::optional<sqlkit::Expr>, RewriteError> single_row_part(const sqlkit::Expr& filter, bool grouped,
                                                                         const AggregateRegistry& registry);

// The refusal of KILL policies on a SELECT whose answer a failing row can change without being one of its
// rows, for a database where the check meets the rows of the answer only.
RewriteError unseen_rows_refusal(std::string_view policies, SqlDialect dialect);
// The refusal of a UDF policy on a SELECT whose answer a failing row can change without being one of its rows:
// the function meets the rows of the answer only.
RewriteError udf_unseen_rows_refusal(std::string_view policy);

// The refusal of KILL `policies` whose condition reads a subquery (`reads_subquery`) that the database must
// evaluate inside an aggregate or window function, for a dialect that cannot
// (`plans_subqueries_in_aggregate_arguments`).
RewriteError kill_subquery_refusal(std::string_view policies, SqlDialect dialect);

// A KILL action's pass condition (its filter, moved out): per row, or in a block that groups its rows
// (`grouped`), per group, where the conditions on single rows must hold on every row of the group.
std::expected<sqlkit::Expr, RewriteError> kill_pass_condition(PolicyResolutionAction& action, bool grouped,
                                                              const AggregateRegistry& registry);

// Resolves the rows of a UDF action's table where the block reads them (`source_rows`): each occurrence
// becomes a derived table of the same name holding the table's rows, those that fail the condition
// replaced by the function's result or dropped. Inside a subquery expression, where the dialect plans CTEs
// there per evaluation, the wrap's alias joins `context.statement_level_resolutions`.
std::expected<void, RewriteError> apply_source_row_resolution(sqlkit::Select& select,
                                                              const PolicyResolutionAction& action,
                                                              const RewriteContext& context);

// Puts the KILL action's `join_checks` into the ON conditions of the SEMI and ANTI joins of `select` that read
// their occurrences (a UI action's, of the outer joins that fill them with NULLs), and clears them. Refused:
// such a join without an ON condition.
std::expected<void, RewriteError> put_join_checks(sqlkit::Select& select, PolicyResolutionAction& action);

// Applies the actions to the block. First every filter: ANDed into WHERE, or, when `having` is set (an
// aggregating block), into HAVING if it aggregates. Then the UI predicates, each a question about every
// failing row that can change the answer (after the other filters, so that a row they remove never reaches
// the person). The KILL filters are checked together (one call of the kill function per clause): on each
// row in WHERE, on each group in HAVING (`put_row_check`, `put_group_check`), on the rows the SEMI and ANTI
// joins match in their ON conditions; a condition over windows, and with `picked_rows` (the rows a limit
// picked, each of which decides the answer) or where the database evaluates a filter's branches over whole
// batches every condition, through a kill wrap over every row the block computes. Last, one tuple
// resolution per UDF action wraps the block; a block that would need two wraps is refused. A UDF action
// with `source_rows` resolves its table's rows instead of wrapping the block. A RELATION UDF action is
// left to the query around the block (rewriter/relation_resolution.hpp); it is refused, before anything
// changes, as `relation_udf_action` refuses it. On an error the block may be partly changed.
std::expected<void, RewriteError> apply_policy_resolution_actions(sqlkit::Select& select,
                                                                  std::vector<PolicyResolutionAction> actions,
                                                                  bool having, const RewriteContext& context,
                                                                  bool picked_rows = false);

// Applicability and action building for a block that is not planned by the scope plan.
std::expected<std::pair<std::vector<PolicyResolutionAction>, ScopePlanDiagnostics>, RewriteError>
plan_policy_filter_actions(const PolicyStore& store, const TableCatalog& catalog, RewriteStatsCell* stats,
                           const sqlkit::Select& select, const TableKeySet& tables, const std::optional<std::string>& sink,
                           const RewriteContext& context, bool aggregate_scope, const PolicyIdSet& pushed_down,
                           const PolicyIdSet& exists_handled);

}  // namespace lumaret::rewriter
