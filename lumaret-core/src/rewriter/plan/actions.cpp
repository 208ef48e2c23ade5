#include "rewriter/plan/actions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "rewriter/expr.hpp"
#include "rewriter/insert_target.hpp"
#include "rewriter/plan/occurrences.hpp"
#include "rewriter/policy_filters.hpp"
#include "rewriter/row_resolution.hpp"
#include "sql/builders.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

bool resolves_through_ui(const ApplicablePolicy& entry) { return entry.policy->on_fail.kind() == Resolution::Kind::Ui; }

// KILL policies, and UDF policies that name the kill function in any case.
bool is_kill(const PolicyResolutionAction& action) {
  return action.kind == PolicyResolutionAction::Kind::Udf && ascii_iequals(action.function, KILL_FUNCTION);
}

PolicyResolutionAction action_for(const ApplicablePolicy& entry, sqlkit::Expr filter) {
  const PolicyIr& policy = *entry.policy;
  PolicyResolutionAction action;
  action.filter = std::move(filter);
  action.description = policy.description;
  switch (policy.on_fail.kind()) {
    case Resolution::Kind::Remove:
      action.kind = PolicyResolutionAction::Kind::Filter;
      break;
    case Resolution::Kind::Kill:
      action.kind = PolicyResolutionAction::Kind::Udf;
      action.function = std::string(KILL_FUNCTION);
      break;
    case Resolution::Kind::Udf:
      action.kind = PolicyResolutionAction::Kind::Udf;
      action.function = policy.on_fail.function_name();
      break;
    case Resolution::Kind::RelationUdf:
      action.kind = PolicyResolutionAction::Kind::RelationUdf;
      action.function = policy.on_fail.function_name();
      break;
    case Resolution::Kind::Ui:
      action.kind = PolicyResolutionAction::Kind::Ui;
      action.description.reset();
      action.policy = policy;
      action.spec = UiResolutionSpec{policy.constraint, policy.description, policy.sink, entry.policy_id};
      break;
  }
  return action;
}

// The sink checks of a UI policy in an INSERT or UPDATE.
std::expected<void, RewriteError> check_ui_target(const UiResolutionSpec& spec, const RewriteContext& context) {
  if (context.ui_mode == UiMode::Insert) {
    if (!context.sink_table) return refuse_statement("UI resolution for INSERT ... SELECT requires an insert target");
    if (!spec.sink) return refuse_statement("UI resolution for INSERT ... SELECT requires a policy sink");
    if (TableKey(*spec.sink) != TableKey(*context.sink_table))
      return refuse_statement(
          fmt::format("UI policy sink {} does not match insert target {}", *spec.sink, *context.sink_table));
  } else if (context.ui_mode == UiMode::UpdateApproval || context.ui_mode == UiMode::UpdateEdited) {
    if (!context.sink_table) return refuse_statement("UI resolution for UPDATE requires an update target table");
    if (spec.sink && TableKey(*spec.sink) != TableKey(*context.sink_table))
      return refuse_statement(
          fmt::format("UI policy sink {} does not match update target {}", *spec.sink, *context.sink_table));
  }
  return {};
}

}  // namespace

std::expected<std::vector<PolicyResolutionAction>, RewriteError> build_policy_resolution_actions(
    const PolicyStore& store, const TableCatalog& catalog, RewriteStatsCell* stats, sqlkit::Select& select,
    const RewriteContext& context, bool aggregate_scope, std::vector<ApplicablePolicy> applicable,
    ScopePlanDiagnostics& diagnostics, const PushedOccurrences& pushed,
    const std::vector<TableOccurrence>* occurrences) {
  if (aggregate_scope && std::ranges::any_of(applicable, resolves_through_ui))
    return std::unexpected(
        RewriteError::unsupported_statement("UI resolution for aggregate INSERT ... SELECT is not supported yet"));
  std::vector<PolicyResolutionAction> actions;
  if (context.limit_inner_pass) return actions;

  std::vector<TableOccurrence> own_occurrences;
  if (!occurrences) own_occurrences = select_table_occurrences(select);
  const std::vector<TableOccurrence>& scope_occurrences = occurrences ? *occurrences : own_occurrences;
  for (const ApplicablePolicy& entry : applicable) {
    if (context.derived_policy_ids.contains(entry.policy_id)) continue;
    const PolicyIr& policy = *entry.policy;
    // Dimension tables are joined into the block by the dimension injection, which this build does not
    // have: such a policy cannot be enforced here.
    if (!policy.dimension_tables.empty() || !policy.dimension_queries.empty())
      return refuse_statement(
          fmt::format("policy dimensions are not supported yet: {}", policy.constraint));
    std::vector<TableOccurrence> occurrences = scope_occurrences;
    if (auto done = pushed.find(entry.policy_id); done != pushed.end())
      std::erase_if(occurrences, [&](const TableOccurrence& o) { return std::ranges::count(done->second, o.path) > 0; });
    ConstraintExprCtx source{store, entry.policy_id, stats};
    const CompiledPolicy* compiled = store.live_policy(entry.policy_id);
    auto filter = context.writes_rows && context.insert_target && compiled &&
                          checks_written_rows(*compiled, *context.insert_target)
                      ? build_written_rows_filter(store, stats, entry, context, occurrences, aggregate_scope)
                      : build_tvr_filter_expr(policy, entry.forced_false, context, occurrences, aggregate_scope, source);
    if (!filter) return std::unexpected(std::move(filter.error()));
    actions.push_back(action_for(entry, std::move(*filter)));
  }
  return actions;
}

std::expected<const PolicyResolutionAction*, RewriteError> relation_udf_action(
    const std::vector<PolicyResolutionAction>& actions) {
  const PolicyResolutionAction* found = nullptr;
  for (const PolicyResolutionAction& action : actions) {
    if (action.kind != PolicyResolutionAction::Kind::RelationUdf) continue;
    if (found)
      return std::unexpected(
          RewriteError::unsupported_statement("multiple relation UDF resolutions in one scope are not supported"));
    found = &action;
  }
  if (found && std::ranges::any_of(actions, [](const PolicyResolutionAction& action) {
        return action.kind == PolicyResolutionAction::Kind::Udf;
      }))
    return refuse_statement(std::string(RELATION_WITH_ROW_RESOLUTION));
  return found;
}

std::optional<sqlkit::Expr> pre_grouping_predicate(const PolicyResolutionAction& action,
                                                   const AggregateRegistry& registry) {
  if (registry.expr_contains_aggregate(action.filter)) return std::nullopt;
  if (action.kind == PolicyResolutionAction::Kind::Filter) return action.filter;
  if (is_kill(action)) return sql::lumaret_kill_pass_filter(action.filter);
  return std::nullopt;
}

std::expected<void, RewriteError> apply_policy_resolution_actions(sqlkit::Select& select,
                                                                  std::vector<PolicyResolutionAction> actions,
                                                                  bool having, const RewriteContext& context,
                                                                  std::vector<sqlkit::Expr> having_predicates) {
  auto ui_actions = std::ranges::count_if(
      actions, [](const PolicyResolutionAction& a) { return a.kind == PolicyResolutionAction::Kind::Ui; });
  if (ui_actions > 1)
    return refuse_statement(
        "multiple UI resolution policies in one SELECT scope are not supported yet");

  if (auto relation = relation_udf_action(actions); !relation) return std::unexpected(std::move(relation.error()));
  // The resolutions that this build does not enforce are refused before anything is changed.
  for (const PolicyResolutionAction& action : actions) {
    if (action.kind == PolicyResolutionAction::Kind::Ui) {
      auto checked = check_ui_target(*action.spec, context);
      if (!checked) return checked;
      return std::unexpected(RewriteError(Resolution::ui()));
    }
  }

  // Filters go in before the wraps, so that they read the block's own tables, and a failing row of a
  // REMOVE policy never reaches a resolution function.
  std::vector<sqlkit::Expr> kill_filters;
  std::vector<const PolicyResolutionAction*> tuple_actions;
  for (PolicyResolutionAction& action : actions) {
    // The query around the block applies it.
    if (action.kind == PolicyResolutionAction::Kind::RelationUdf) continue;
    if (having)
      if (auto predicate = pre_grouping_predicate(action, *context.registry)) {
        add_filter(select, std::move(*predicate), false);
        continue;
      }
    if (action.kind == PolicyResolutionAction::Kind::Filter) add_filter(select, std::move(action.filter), having);
    else if (is_kill(action)) kill_filters.push_back(std::move(action.filter));
    else tuple_actions.push_back(&action);
  }
  for (sqlkit::Expr& predicate : having_predicates) add_filter(select, std::move(predicate), true);

  for (const PolicyResolutionAction* action : tuple_actions) {
    auto wrapped = wrap_select_with_tuple_resolution(std::move(select), action->filter, action->function);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    select = std::move(*wrapped);
  }
  if (auto pass = sql::and_exprs(std::move(kill_filters))) {
    auto wrapped = wrap_select_with_tuple_resolution(std::move(select), std::move(*pass), KILL_FUNCTION);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    select = std::move(*wrapped);
  }
  return {};
}

std::expected<std::pair<std::vector<PolicyResolutionAction>, ScopePlanDiagnostics>, RewriteError>
plan_policy_filter_actions(const PolicyStore& store, const TableCatalog& catalog, RewriteStatsCell* stats,
                           sqlkit::Select& select, const TableKeySet& tables, const std::optional<std::string>& sink,
                           const RewriteContext& context, bool aggregate_scope, const PolicyIdSet& pushed_down,
                           const PolicyIdSet& exists_handled) {
  ScopePolicies scope = resolve_select_scope_policies(store, select, tables, sink, context, pushed_down, exists_handled);
  if (scope.applicable.empty()) return std::pair{std::vector<PolicyResolutionAction>{}, std::move(scope.diagnostics)};
  auto actions = build_policy_resolution_actions(store, catalog, stats, select, context, aggregate_scope,
                                                 std::move(scope.applicable), scope.diagnostics);
  if (!actions) return std::unexpected(std::move(actions.error()));
  return std::pair{std::move(*actions), std::move(scope.diagnostics)};
}

}  // namespace lumaret::rewriter
