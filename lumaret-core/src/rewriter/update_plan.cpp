#include "rewriter/update_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "rewriter/dimensions.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/plan/applicability.hpp"
#include "rewriter/policy_filters.hpp"
#include "sql/builders.hpp"
#include <sqlkit/printer.hpp>

#include "sql/render.hpp"
#include "query_analysis.hpp"
#include "statement_tables.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

RewriteError unsupported(std::string message) { return RewriteError::unsupported_statement(std::move(message)); }

void and_into(std::optional<sqlkit::Expr>& where, sqlkit::Expr predicate) {
  where = where ? sql::and_expr(std::move(*where), std::move(predicate)) : std::move(predicate);
}

// The warnings of the policy's dimensions in the plan's diagnostics, and whether it reads one left unjoined.
std::expected<bool, RewriteError> dimensions_left_unjoined(const PolicyStore& store, std::size_t id,
                                                           const TableCatalog& catalog,
                                                           ScopePlanDiagnostics& diagnostics) {
  const CompiledPolicy* compiled = store.live_policy(id);
  if (!compiled) return false;
  return policy_dimensions_left_unjoined(*compiled, catalog, diagnostics.warnings);
}

// The follow-up finds the rows the first statement handed to the person by testing them again (`tests`: the
// WHERE, the shown-row filters and, last, the UI conditions) once the first statement has run. A row keeps
// its answers where the first statement left it unchanged, as long as no test reads another row of the
// target (through a subquery, a CTE or the FROM clause). A row the first statement updated had passed the UI
// conditions (or was handed): it still passes them when they read no column the UPDATE assigns. Otherwise a
// row the UPDATE turned into a failing one would be taken for a handed one, though the person never saw it:
// refused then, as is an UPDATE of the identity columns, which moves the edits to other rows.
std::expected<void, RewriteError> check_handed_rows_found_again(const sqlkit::Update& update,
                                                                const std::vector<sqlkit::Expr>& tests,
                                                                const std::vector<std::string>& identity,
                                                                const sqlkit::ObjectName& target) {
  absl::flat_hash_set<std::string> assigned;
  for (const sqlkit::Assignment& assignment : update.assignments)
    if (auto column = assignment_column_name(assignment)) assigned.insert(ascii_lower(column->value));
  auto refuse = [&](std::string_view why) {
    return std::unexpected(unsupported(fmt::format(
        "UI edited UPDATE cannot tell the rows it handed to the person from rows it changed itself: {}; use the "
        "approval_only mode",
        why)));
  };
  for (const std::string& key : identity)
    if (assigned.contains(ascii_lower(key))) return refuse(fmt::format("it assigns the identity column {}", key));
  for (const std::string& name : sqlkit::identifiers(tests.back()))
    if (assigned.contains(ascii_lower(name)))
      return refuse(fmt::format("it assigns {}, which the UI policy checks", name));
  // The target read again, in the tests' subqueries, the UPDATE's CTEs or its FROM clause.
  sqlkit::Select probe;
  probe.projection.emplace_back(sqlkit::UnnamedExpr{sql::int_literal(1)});
  probe.from = update.from;
  probe.selection = sql::and_exprs(std::vector<sqlkit::Expr>(tests));
  sqlkit::Query query = sql::query_from_select(std::move(probe));
  query.with = update.with;
  if (query_read_tables(query).contains(statement_table_key(target)))
    return refuse(fmt::format("its conditions read {} again", sqlkit::to_sql(target)));
  return {};
}

}  // namespace

std::expected<UpdateScopePlan, RewriteError> plan_update_scope(const PolicyStore& store, RewriteStatsCell* stats,
                                                               const TableCatalog& catalog, const TableScope& scope,
                                                               std::span<const TableOccurrence> occurrences,
                                                               const std::optional<std::string>& target,
                                                               const RewriteContext& context) {
  ScopePolicies policies = resolve_scope_policies(store, scope.direct_tables, target, false, {}, {},
                                                  {context.dialect, context.catalog});
  UpdateScopePlan plan;
  plan.diagnostics = std::move(policies.diagnostics);
  plan.enforced = std::move(policies.found_applicable);
  // A policy without a sink constrains the rows the UPDATE reads: its columns are the old values, and
  // only `_OUTPUT_` names the new row. A row it forbids is thus never changed, and never made to pass it.
  RewriteContext read_context = context;
  read_context.sink_table.reset();
  for (const ApplicablePolicy& entry : policies.applicable) {
    const PolicyIr& policy = *entry.policy;
    auto unjoined = dimensions_left_unjoined(store, entry.policy_id, catalog, plan.diagnostics);
    if (!unjoined) return std::unexpected(std::move(unjoined.error()));
    ConstraintExprCtx source{store, entry.policy_id, stats};
    const RewriteContext& policy_context = policy.sink ? context : read_context;
    auto filter =
        build_tvr_filter_expr(policy, entry.forced_false || *unjoined, policy_context, occurrences, false, source);
    if (!filter) return std::unexpected(std::move(filter.error()));
    // An aggregate has no meaning in the WHERE of an UPDATE: the database would reject it.
    if (context.registry->expr_contains_aggregate(*filter))
      return std::unexpected(unsupported(
          fmt::format("aggregate policy constraint on UPDATE is not supported yet: {}", policy.constraint)));
    plan.actions.push_back({policy.on_fail, std::move(*filter), policy.description, entry.policy_id});
  }
  plan.diagnostics.emitted_policy_actions = plan.actions.size();
  return plan;
}

std::expected<void, RewriteError> apply_update_scope_plan(const UpdateScopePlan& plan,
                                                          std::optional<sqlkit::Expr>& where,
                                                          const RewriteContext& context, const PolicyStore& store,
                                                          const UiUpdateStatement& update) {
  // The REMOVE filters first. A UI question asks only about the rows they and the UPDATE's own condition
  // keep (`shown`); a KILL check goes behind them in a CASE, so that no row they hide reaches a function
  // whatever order the database picks.
  const std::optional<sqlkit::Expr> shown = sql::and_exprs(update_ui_shown_rows(plan, where, store));
  UiUpdateStatement asking = update;
  asking.shown = shown ? &*shown : nullptr;
  // The passes: REMOVE; the checks behind them (KILL); UI questions, each guarded by `shown` itself.
  enum class Pass { Remove, Behind, Ui };
  auto pass_of = [](Resolution::Kind kind) {
    return kind == Resolution::Kind::Remove ? Pass::Remove : kind == Resolution::Kind::Ui ? Pass::Ui : Pass::Behind;
  };
  for (const Pass pass : {Pass::Remove, Pass::Behind, Pass::Ui}) {
    std::optional<sqlkit::Expr> calls;
    for (const UpdatePolicyAction& action : plan.actions) {
      const CompiledPolicy* compiled = store.live_policy(action.policy_index);
      if (!compiled || pass_of(action.resolution.kind()) != pass) continue;
      if (auto done = apply_update_resolution(pass == Pass::Behind ? calls : where, action, compiled->policy, context,
                                              store, asking);
          !done)
        return done;
    }
    if (calls) {
      if (where) where = and_expr(*where, evaluated_where(*where, std::move(*calls), false));
      else where = std::move(calls);
    }
  }
  return {};
}

std::vector<sqlkit::Expr> update_ui_shown_rows(const UpdateScopePlan& plan, const std::optional<sqlkit::Expr>& where,
                                               const PolicyStore& store) {
  std::vector<sqlkit::Expr> conditions;
  if (where) conditions = flatten_and(*where);
  for (const UpdatePolicyAction& action : plan.actions)
    if (action.resolution.kind() == Resolution::Kind::Remove && store.live_policy(action.policy_index))
      conditions.push_back(action.filter);
  return conditions;
}

std::expected<void, RewriteError> store_update_ui_followup(const PolicyStore& store, const TableCatalog& catalog,
                                                           const RewriteContext& context, const UpdateScopePlan& plan,
                                                           const UiFollowupStatement& statement, UiFollowupCell& cell) {
  if (context.ui_mode != UiMode::UpdateEdited) return {};
  // The rows handed to the person: those failing the condition of an active UI policy.
  std::vector<sqlkit::Expr> failing;
  for (const UpdatePolicyAction& action : plan.actions)
    if (action.resolution.kind() == Resolution::Kind::Ui && store.live_policy(action.policy_index))
      failing.push_back(sqlkit::IsCheck{sqlkit::Expr(sqlkit::Nested{action.filter}), sqlkit::IsKind::True, true});
  if (failing.empty()) return {};
  const sqlkit::Update& update = statement.update;
  const auto* target = update.table.relation.get_if<sqlkit::Table>();
  if (!target) return std::unexpected(unsupported("UI resolution for UPDATE requires an update target table"));
  const std::string target_name = sqlkit::to_sql(target->name);

  // Every name the follow-up adds differs from the names the first statement writes: the same allocator.
  auto staged = ui_staged_rows(update.assignments, catalog.unique_column_names(target_name), *context.names);
  if (!staged) return std::unexpected(std::move(staged.error()));

  // The statement's policies again, over the staged values.
  RewriteContext staged_context = context;
  staged_context.output_mapping = assigned_row_mapping(
      staged->assignments, target->alias ? std::vector{target->alias->name} : target->name.parts,
      catalog.columns(target_name));
  auto checks = plan_update_scope(store, nullptr, catalog, statement.scope, statement.occurrences, statement.target,
                                  staged_context);
  if (!checks) return std::unexpected(std::move(checks.error()));

  std::vector<sqlkit::Expr> condition = update_ui_shown_rows(plan, statement.where, store);
  sqlkit::Expr any_failing = std::move(failing.front());
  for (std::size_t i = 1; i < failing.size(); ++i)
    any_failing = sqlkit::BinaryOp{std::move(any_failing), sqlkit::BinaryOperator::Or, std::move(failing[i])};
  condition.push_back(std::move(any_failing));
  if (auto found = check_handed_rows_found_again(update, condition, catalog.unique_column_names(target_name),
                                                 target->name);
      !found)
    return found;
  for (const UpdatePolicyAction& action : checks->actions) {
    const CompiledPolicy* compiled = store.live_policy(action.policy_index);
    // The person decides about the UI policies.
    if (!compiled || action.resolution.kind() == Resolution::Kind::Ui) continue;
    sqlkit::Expr check = action.filter;
    if (!compiled->policy.sink) read_assigned_values(check, *target, staged->assignments);
    switch (action.resolution.kind()) {
      case Resolution::Kind::Remove:
        condition.push_back(std::move(check));
        break;
      case Resolution::Kind::Kill:
        condition.push_back(sql::lumaret_kill_pass_filter(std::move(check)));
        break;
      case Resolution::Kind::Udf: {
        auto predicate = update_tuple_udf_pass_filter(std::move(check), action.resolution.function_name());
        if (!predicate) return std::unexpected(std::move(predicate.error()));
        condition.push_back(std::move(*predicate));
        break;
      }
      default:
        return std::unexpected(unsupported("relation UDF resolution on UPDATE is not supported yet"));
    }
  }
  auto followup = ui_edited_update_followup(update, *staged, catalog, std::move(condition),
                                            context.ui_stream_endpoint.value_or(""), context.dialect);
  if (!followup) return std::unexpected(std::move(followup.error()));
  auto followup_text = sql::render_statement(*followup, context.dialect);
  if (!followup_text) return std::unexpected(std::move(followup_text.error()));
  cell.set(std::move(*followup_text));
  return {};
}

std::expected<void, RewriteError> apply_update_resolution(std::optional<sqlkit::Expr>& where,
                                                          const UpdatePolicyAction& action, const PolicyIr& policy,
                                                          const RewriteContext& context, const PolicyStore& store,
                                                          const UiUpdateStatement& update) {
  sqlkit::Expr filter = action.filter;
  const Resolution& resolution = action.resolution;
  switch (resolution.kind()) {
    case Resolution::Kind::Remove:
      and_into(where, std::move(filter));
      return {};
    case Resolution::Kind::Kill:
      and_into(where, sql::lumaret_kill_pass_filter(std::move(filter)));
      return {};
    case Resolution::Kind::Udf: {
      auto predicate = update_tuple_udf_pass_filter(std::move(filter), resolution.function_name());
      if (!predicate) return std::unexpected(std::move(predicate.error()));
      and_into(where, std::move(*predicate));
      return {};
    }
    case Resolution::Kind::RelationUdf:
      return std::unexpected(unsupported("relation UDF resolution on UPDATE is not supported yet"));
    case Resolution::Kind::Ui: {
      auto predicate = update_ui_predicate(std::move(filter), action.policy_index, policy, context, store, update);
      if (!predicate) return std::unexpected(std::move(predicate.error()));
      and_into(where, std::move(*predicate));
      return {};
    }
  }
  return {};
}

std::expected<sqlkit::Expr, RewriteError> update_tuple_udf_pass_filter(sqlkit::Expr pass, std::string_view function) {
  if (ascii_iequals(function, "kill") || ascii_iequals(function, "lumaret_kill"))
    return sql::lumaret_kill_pass_filter(std::move(pass));
  return std::unexpected(unsupported(fmt::format(
      "tuple UDF resolution '{}' on UPDATE is not supported yet; use ON FAIL REMOVE or KILL", function)));
}

std::expected<MergeSourcePlan, RewriteError> plan_merge_source_filters(const PolicyStore& store,
                                                                       RewriteStatsCell* stats,
                                                                       const TableCatalog& catalog, SqlDialect dialect,
                                                                       const TableKeySet& tables) {
  MergeSourcePlan plan;
  std::vector<std::size_t> ids = store.candidate_ids_for_tables(tables);
  plan.diagnostics.candidate_policies = ids.size();
  RewriteContext context;
  context.dialect = dialect;
  for (std::size_t id : ids) {
    const CompiledPolicy* compiled = store.live_policy(id);
    if (!compiled) continue;
    const PolicyIr& policy = compiled->policy;
    // A policy with a sink constrains what is written into that table, not what the source holds.
    if (policy.on_fail.kind() != Resolution::Kind::Remove || policy.sink) continue;
    bool sources_read = tables.empty() ? policy.sources.empty()
                                       : std::ranges::all_of(compiled->source_keys, [&](const TableKey& key) {
                                           return tables.contains(key);
                                         });
    if (!sources_read) continue;
    ++plan.diagnostics.applicable_policies;
    auto unjoined = dimensions_left_unjoined(store, id, catalog, plan.diagnostics);
    if (!unjoined) return std::unexpected(std::move(unjoined.error()));
    ConstraintExprCtx source{store, id, stats};
    auto filter = *unjoined ? std::expected<sqlkit::Expr, RewriteError>(sqlkit::Expr(sqlkit::BoolLit{false}))
                            : build_single_alias_tvr_filter_expr(policy, context, {}, false, source);
    if (!filter) return std::unexpected(std::move(filter.error()));
    plan.filters.push_back(std::move(*filter));
    plan.enforced.insert(id);
  }
  return plan;
}

}  // namespace lumaret::rewriter
