// The policies of statements that write rows in place. An UPDATE has no SELECT to wrap: every policy on the
// tables it reads, and every policy whose sink is its target, becomes a predicate ANDed into its WHERE,
// so that a row the policies forbid is never changed. A MERGE reads its source: the REMOVE policies on the
// source's tables filter it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sqlkit/ast.hpp>

#include "catalog.hpp"

#include "diagnostics.hpp"
#include "identifiers.hpp"
#include "policy_store/policy_store.hpp"
#include "resolution.hpp"
#include "rewrite_stats.hpp"
#include "rewriter/context.hpp"
#include "rewriter/plan/occurrences.hpp"
#include "rewriter/plan/statement_summary.hpp"
#include "rewriter/scopes.hpp"
#include "rewriter/ui_resolution.hpp"

namespace lumaret::rewriter {

// One applicable policy of an UPDATE.
struct UpdatePolicyAction {
  Resolution resolution = Resolution::remove();
  // The policy's row-level pass condition in the UPDATE's scope; FALSE when the policy is forced false.
  sqlkit::Expr filter;
  std::optional<std::string> description;
  // The policy's id in the store.
  std::size_t policy_index = 0;
};

struct UpdateScopePlan {
  ScopePlanDiagnostics diagnostics;
  // One per applicable policy, ascending by id.
  std::vector<UpdatePolicyAction> actions;
  // Every policy found applicable, dominated ones included: the statement enforces them all.
  PolicyIdSet enforced;
};

struct MergeSourcePlan {
  ScopePlanDiagnostics diagnostics;
  // One row-level predicate per accepted REMOVE policy, ascending by id.
  std::vector<sqlkit::Expr> filters;
  // The ids of the accepted policies.
  PolicyIdSet enforced;
};

// The policies of an UPDATE whose scope names the tables of `scope` (at `occurrences`) and writes `target`.
// `context` carries the target as sink and the new row as output mapping. A policy's dimensions are joined
// as in a SELECT scope (rewriter/dimensions.hpp), their warnings in the plan's diagnostics; a pass condition
// that still aggregates is refused.
std::expected<UpdateScopePlan, RewriteError> plan_update_scope(const PolicyStore& store, RewriteStatsCell* stats,
                                                               const TableCatalog& catalog, const TableScope& scope,
                                                               std::span<const TableOccurrence> occurrences,
                                                               const std::optional<std::string>& target,
                                                               const RewriteContext& context);

// ANDs the predicate of each action whose policy is still active into the WHERE of `update`, in order; the
// first error stops the loop (earlier predicates stay). A UI action asks only about rows inside the WHERE
// as written and the plan's REMOVE predicates (`update_ui_shown_rows`).
std::expected<void, RewriteError> apply_update_scope_plan(const UpdateScopePlan& plan,
                                                          std::optional<sqlkit::Expr>& where,
                                                          const RewriteContext& context, const PolicyStore& store,
                                                          const UiUpdateStatement& update);

// The rows a UI action may hand to the person, as conditions to AND: the conjuncts of the WHERE as written
// (before the plan is applied), then the REMOVE predicates of the plan's active policies.
std::vector<sqlkit::Expr> update_ui_shown_rows(const UpdateScopePlan& plan, const std::optional<sqlkit::Expr>& where,
                                               const PolicyStore& store);

// What the follow-up UPDATE of an edited-rows rewrite reads of the first statement.
struct UiFollowupStatement {
  // The first statement, its plan applied: its target, WITH and FROM are kept.
  const sqlkit::Update& update;
  // Its WHERE as written.
  const std::optional<sqlkit::Expr>& where;
  const TableScope& scope;
  std::span<const TableOccurrence> occurrences;
  const std::optional<std::string>& target;
};

// In edited-rows mode, when the plan has an active UI action, the follow-up UPDATE
// (`ui_edited_update_followup`) stored in `cell`. It writes only rows the first statement handed to the
// person (inside the WHERE as written and the REMOVE predicates, failing a UI policy's condition), and of
// them only those whose new values pass the statement's REMOVE and KILL policies, each planned again with
// the staged values as the assigned ones (a policy without a sink reads the row as it will be written):
// a failing REMOVE policy leaves the row as it is, a failing KILL policy calls the kill function.
std::expected<void, RewriteError> store_update_ui_followup(const PolicyStore& store, const TableCatalog& catalog,
                                                           const RewriteContext& context, const UpdateScopePlan& plan,
                                                           const UiFollowupStatement& statement, UiFollowupCell& cell);

// One action of the active policy `policy`: REMOVE ANDs the pass condition, KILL (and a UDF named after the
// kill function) ANDs the kill predicate, UI ANDs the predicate of the context's UI mode
// (`update_ui_predicate`); RELATION UDF and other UDFs are refused.
std::expected<void, RewriteError> apply_update_resolution(std::optional<sqlkit::Expr>& where,
                                                          const UpdatePolicyAction& action, const PolicyIr& policy,
                                                          const RewriteContext& context, const PolicyStore& store,
                                                          const UiUpdateStatement& update);

// The kill predicate over `pass` when `function` names the kill function ("kill" or "lumaret_kill", any
// ASCII case): a row whose pass condition is false or NULL calls the kill function. Any other user function
// is refused.
std::expected<sqlkit::Expr, RewriteError> update_tuple_udf_pass_filter(sqlkit::Expr pass, std::string_view function);

// The active REMOVE policies whose every source is among `tables` (the MERGE source's tables; with no table,
// the policies without sources), each as a row-level predicate over the base table names, in `dialect`,
// its dimensions joined as in a SELECT scope.
std::expected<MergeSourcePlan, RewriteError> plan_merge_source_filters(const PolicyStore& store,
                                                                       RewriteStatsCell* stats,
                                                                       const TableCatalog& catalog, SqlDialect dialect,
                                                                       const TableKeySet& tables);

}  // namespace lumaret::rewriter
