#include "rewriter/relation_resolution.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "query_analysis.hpp"
#include "rewriter/aggregates.hpp"
#include "rewriter/answer_rows.hpp"
#include "rewriter/derived_propagation.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/insert_target.hpp"
#include "rewriter/plan/actions.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/rewriter.hpp"
#include "rewriter/row_resolution.hpp"
#include "rewriter/scopes.hpp"
#include "rewriter/traversal.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

constexpr std::string_view INPUT_CTE = "__lumaret_relation_input";
constexpr std::string_view AGGREGATE_CTE = "__lumaret_relation_agg";
constexpr std::string_view VIOLATION_COLUMN = "__lumaret_relation_violation";
constexpr std::string_view ALLOWED_COLUMN = "__lumaret_relation_allowed";
constexpr std::string_view KEPT_COLUMN = "__lumaret_relation_kept";
constexpr std::string_view ORDER_COLUMN = "__lumaret_relation_order";
constexpr std::string_view WHAT = "relation UDF resolution";

using Names = absl::flat_hash_set<std::string>;

// Whether a RELATION UDF policy applies to the scope of `select`, which stands as `rewritten` in the
// rewritten query (when known): a policy whose rows a SELECT above aggregates leaves that SELECT its group
// part, and applies here only through a row part.
bool relation_policy_applies(const PolicyStore& store, const sqlkit::Select& select, const sqlkit::Select* rewritten,
                             const RewriteContext& context) {
  TableScope scope = TableScope::from_select(select);
  ScopePolicies policies =
      resolve_select_scope_policies(store, select, scope.direct_tables, context.sink_table, context, {}, {});
  const PolicyIdSet* left = nullptr;
  if (auto found = context.derived_scope_policy_ids.find(rewritten); found != context.derived_scope_policy_ids.end())
    left = &found->second;
  return std::ranges::any_of(policies.applicable, [&](const ApplicablePolicy& entry) {
    if (entry.policy->on_fail.kind() != Resolution::Kind::RelationUdf) return false;
    if (!left || !left->contains(entry.policy_id)) return true;
    auto constraint = store.constraint_expr(entry.policy_id, entry.policy->constraint, nullptr);
    if (!constraint) return true;
    auto parts = split_grouped_filter(*constraint, *context.registry);
    return !parts || parts->rows.has_value();
  });
}

// Whether a RELATION UDF policy applies to a SELECT operand of the set operation (operands that are
// queries of their own get their own check). `rewritten` is the same body in the rewritten query, when it
// has kept its shape.
bool set_operation_has_relation_policy(const PolicyStore& store, const sqlkit::SetExpr& body,
                                       const sqlkit::SetExpr* rewritten, const RewriteContext& context) {
  if (const auto* select = body.get_if<sqlkit::Select>())
    return relation_policy_applies(store, *select, rewritten ? rewritten->get_if<sqlkit::Select>() : nullptr, context);
  if (const auto* table = body.get_if<sqlkit::TableQuery>())
    return relation_policy_applies(store, select_star_from(*table),
                                   rewritten ? rewritten->get_if<sqlkit::Select>() : nullptr, context);
  if (const auto* operation = body.get_if<sqlkit::SetOperation>()) {
    const auto* rewritten_operation = rewritten ? rewritten->get_if<sqlkit::SetOperation>() : nullptr;
    return set_operation_has_relation_policy(store, *operation->left,
                                             rewritten_operation ? rewritten_operation->left.get() : nullptr, context) ||
           set_operation_has_relation_policy(store, *operation->right,
                                             rewritten_operation ? rewritten_operation->right.get() : nullptr, context);
  }
  return false;
}

// The violation column as DataFusion plans it: it reads `x IS NOT TRUE` as never NULL in one plan of the
// input CTE and as nullable in the other, and refuses the query; CASE WHEN x THEN FALSE ELSE TRUE END says the
// same and is planned alike.
sqlkit::Expr violation_column_form(sqlkit::Expr violation, SqlDialect dialect) {
  if (dialect != SqlDialect::DataFusion) return violation;
  sql::walk_exprs(violation, [](sqlkit::Expr& e) {
    auto* check = e.get_if<sqlkit::IsCheck>();
    if (!check || check->kind != sqlkit::IsKind::True || !check->negated) return;
    sqlkit::Expr passes = std::move(*check->expr);
    e = sql::case_when(std::move(passes), sqlkit::BoolLit{false}, sqlkit::BoolLit{true});
  });
  return violation;
}

// The conditions of `select` (the body of `query`) that decide on more than a row's own joined values: the
// conjuncts of WHERE that come after a KILL check (`split_row_filters`), and, in a SELECT that groups,
// HAVING. They are taken out, so that the violation flag covers the rows they reject, and returned: the wrap
// keeps the rows where they hold. None where a row they reject would change the answer otherwise: under
// DISTINCT, a window or a limit, and where a SELECT that groups holds such WHERE conjuncts.
std::optional<sqlkit::Expr> deciding_rows_kept(sqlkit::Select& select, bool aggregating, const sqlkit::Query& query,
                                               const sqlkit::Expr& violation, const FailingSources& failing) {
  if (select.distinct || select_has_window_calls(select) || select.qualify || query.limit || query.offset ||
      query.fetch || query.limit_by)
    return std::nullopt;
  RowFilters filters = split_row_filters(select, conjunct_count(select.selection), violation, failing);
  if (aggregating) {
    if (!filters.after.empty() || !select.having) return std::nullopt;
    return std::exchange(select.having, std::nullopt);
  }
  if (filters.after.empty()) return std::nullopt;
  std::vector<sqlkit::Expr> kept_in_where = std::move(filters.copied);
  for (sqlkit::Expr& conjunct : filters.first) kept_in_where.push_back(std::move(conjunct));
  select.selection = sql::and_exprs(std::move(kept_in_where));
  return sql::and_exprs(std::move(filters.after));
}

// The check of a query of which only whether it returns a row is read (an EXISTS's), made in its own
// SELECT: where its FROM and WHERE keep rows, the function decides over their flags, and the SELECT returns
// one row when it allows them and none otherwise, as the wrap returns them all or none:
//
//   SELECT count(1) FROM ... WHERE ... HAVING CASE WHEN count(1) > 0
//                                             THEN f(max(CASE WHEN violation THEN 1 ELSE 0 END) = 1) ELSE false END
//
// (SQLite takes a HAVING without GROUP BY only where an item aggregates.)
//
// The database keeps its semi-join over the outer rows' keys, where the wrap's CTE would store every column
// of every row the subquery reads. False, the query unchanged, where the SELECT's rows are not the rows its
// FROM and WHERE keep (grouping, DISTINCT, windows, a sample, ordering and limits) or where an item, which
// the form drops, or the flag, which it computes in an aggregate, holds a subquery.
bool decide_existence_in_place(sqlkit::Query& query, const sqlkit::Expr& violation, std::string_view function,
                               const AggregateRegistry& registry) {
  auto* select = query.body->get_if<sqlkit::Select>();
  if (!select || query.order_by || query.limit || query.offset || query.fetch || query.limit_by ||
      !query.locks.empty() || !query.settings.empty() || query.format || select->distinct ||
      !select->group_by.empty() || select->having || select->qualify || select->sample || !select->windows.empty() ||
      select_has_window_calls(*select) || select_is_aggregation(*select, registry) || contains_subquery(violation))
    return false;
  bool item_subquery = false;
  for_each_item_expr(select->projection,
                     [&](const sqlkit::Expr& e) { item_subquery = item_subquery || contains_subquery(e); });
  if (item_subquery) return false;
  std::vector<sqlkit::Expr> flag;
  flag.push_back(any_row_true(violation));
  sqlkit::Expr count = sql::function_call("count", {sql::int_literal(1)});
  select->projection.clear();
  select->projection.emplace_back(sqlkit::UnnamedExpr{count});
  // Without rows there is nothing to decide: the function is not called.
  sqlkit::Expr some_rows = sql::binary_comparison(std::move(count), sqlkit::BinaryOperator::Gt, sql::int_literal(0));
  select->having = sql::case_when(std::move(some_rows), sql::function_call(function, std::move(flag)),
                                  sqlkit::BoolLit{false});
  return true;
}

}  // namespace

sqlkit::Expr any_row_true(sqlkit::Expr flag, bool over_all_rows, std::optional<sqlkit::Expr> one) {
  sqlkit::Expr one_or_zero =
      sql::case_when(std::move(flag), one ? std::move(*one) : sql::int_literal(1), sql::int_literal(0));
  sqlkit::Expr any = sql::function_call("max", {std::move(one_or_zero)});
  if (over_all_rows) std::get<sqlkit::Function>(any).over = sqlkit::Box<sqlkit::WindowType>(sqlkit::WindowSpec{});
  return sql::binary_comparison(std::move(any), sqlkit::BinaryOperator::Eq, sql::int_literal(1));
}

std::expected<void, RewriteError> check_relation_resolution_place(const sqlkit::Query& query,
                                                                  const RewriteContext& context,
                                                                  const PolicyResolutionAction& action) {
  // Its flag is an aggregate over the query's rows, which these databases do not plan inside a subquery
  // expression (a correlated one least of all), as they do not plan the other checks there.
  if (context.in_subquery_expression && !context.dialect.plans_checks_in_subquery_expressions())
    return std::unexpected(RewriteError::unsupported(
        ErrorKind::UnsupportedBackendCapability,
        fmt::format("a RELATION UDF policy on a SELECT inside a subquery expression is not printed for {}, which "
                    "cannot plan the policy's check there: {}",
                    context.dialect.name(), action.concerns())));
  if (!context.in_write || &query == context.written_rows) return {};
  return refuse_statement(
      "relation UDF resolution of a query inside an INSERT, UPDATE, DELETE or MERGE is not supported yet, except on "
      "the rows an INSERT writes");
}

sqlkit::Expr combine_violation_exprs(std::vector<sqlkit::Expr> pass_conditions) {
  sqlkit::Expr pass = sql::and_exprs(std::move(pass_conditions)).value_or(sqlkit::Expr(sqlkit::BoolLit{true}));
  return sqlkit::IsCheck{sqlkit::Nested{std::move(pass)}, sqlkit::IsKind::True, /*negated=*/true};
}

std::expected<sqlkit::Expr, RewriteError> scope_violation(sqlkit::Expr pass, bool aggregating,
                                                          const AggregateRegistry& registry) {
  auto violation_of = [](sqlkit::Expr condition) {
    std::vector<sqlkit::Expr> conditions;
    conditions.push_back(std::move(condition));
    return combine_violation_exprs(std::move(conditions));
  };
  if (!aggregating) return violation_of(std::move(pass));
  auto parts = split_grouped_filter(pass, registry);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // A group violates when its own check fails or when one of its rows fails the row check.
  std::optional<sqlkit::Expr> violation;
  if (parts->groups) violation = violation_of(std::move(*parts->groups));
  if (parts->rows) {
    sqlkit::Expr rows = any_row_true(violation_of(std::move(*parts->rows)));
    violation = violation ? sqlkit::Expr(sqlkit::BinaryOp{std::move(*violation), sqlkit::BinaryOperator::Or,
                                                          std::move(rows)})
                          : std::move(rows);
  }
  return violation.value_or(sqlkit::Expr(sqlkit::BoolLit{false}));
}

std::expected<sqlkit::Query, RewriteError> wrap_query_with_relation_resolution(sqlkit::Query query,
                                                                               sqlkit::Expr violation,
                                                                               std::string_view function,
                                                                               NameAllocator& names,
                                                                               SqlDialect dialect,
                                                                               std::optional<sqlkit::Expr> kept) {
  auto* body = query.body->get_if<sqlkit::Select>();
  if (!body) return refuse_statement("relation UDF resolution requires a SELECT query body");
  sqlkit::Select input = std::move(*body);
  ensure_projection_aliases(input, query.order_by);
  // A wildcard that the catalog could not expand stays on DuckDB: the engine's columns then come first,
  // so that the check reads them and not a column of the wildcard's of the same name.
  const bool star = dialect == SqlDialect::DuckDb && std::ranges::any_of(input.projection, [](const auto& item) {
                      return is_multi_column_item(item, SqlDialect::DuckDb);
                    });
  WrapOutput columns;
  if (!star) {
    auto named = wrap_output_columns(input, WHAT, dialect, names);
    if (!named) return std::unexpected(std::move(named.error()));
    columns = std::move(*named);
  } else if (query.order_by && query.order_by->all) {
    return refuse_statement("relation UDF resolution of a query with a wildcard and ORDER BY ALL is not supported");
  }

  const std::string input_cte = names.unused(INPUT_CTE);
  const std::string aggregate_cte = names.unused(AGGREGATE_CTE);
  const std::string violation_column = names.unused(VIOLATION_COLUMN);
  const std::string allowed_column = names.unused(ALLOWED_COLUMN);

  const std::size_t returned = input.projection.size();
  auto order_by = order_by_for_wrap(query.order_by, input, columns, input_cte, ORDER_COLUMN, names, WHAT, star);
  if (!order_by) return std::unexpected(std::move(order_by.error()));
  // Plain DISTINCT: the violation column splits a row that passes from an equal one that fails, so the
  // final SELECT removes duplicates again.
  const bool distinct = input.distinct && !input.distinct->on_form;
  std::vector<sqlkit::SelectItem> engine_items;
  engine_items.emplace_back(sqlkit::ExprWithAlias{violation_column_form(std::move(violation), dialect), wrapper_ident(violation_column)});
  const std::string kept_column = kept ? names.unused(KEPT_COLUMN) : std::string();
  if (kept) engine_items.emplace_back(sqlkit::ExprWithAlias{std::move(*kept), wrapper_ident(kept_column)});
  std::vector<sqlkit::Ident> left_out;
  std::optional<sqlkit::OrderBy> input_order = std::move(query.order_by);
  if (star) {
    left_out = put_in_front(input, std::move(engine_items), returned, &input_order);
  } else {
    // An item or two more: a full projection grows by those and not by doubling.
    input.projection.reserve(input.projection.size() + engine_items.size());
    for (sqlkit::SelectItem& item : engine_items) input.projection.push_back(std::move(item));
  }

  // The input keeps the query's ordering and row limits, so that the flag covers exactly the rows returned.
  sqlkit::Query input_query = sql::query_from_select(std::move(input));
  // They are taken from the query, which becomes the wrapper: a moved-from optional stays engaged.
  input_query.order_by = std::move(input_order);
  input_query.limit_by = std::exchange(query.limit_by, std::nullopt);
  input_query.limit = std::exchange(query.limit, std::nullopt);
  input_query.limit_percent = std::exchange(query.limit_percent, false);
  input_query.offset = std::exchange(query.offset, std::nullopt);
  input_query.limit_comma = std::exchange(query.limit_comma, false);
  input_query.fetch = std::exchange(query.fetch, std::nullopt);

  std::vector<sqlkit::Expr> flag;
  flag.push_back(any_row_true(wrapper_column(input_cte, wrapper_ident(violation_column))));
  std::vector<sqlkit::SelectItem> decision;
  decision.emplace_back(
      sqlkit::ExprWithAlias{sql::function_call(function, std::move(flag)), wrapper_ident(allowed_column)});
  sqlkit::Select aggregate;
  aggregate.projection = std::move(decision);
  aggregate.from.push_back(sqlkit::TableWithJoins{sql::table_factor(input_cte), {}});
  // Without rows there is nothing to decide: the function is not called.
  aggregate.having = sql::binary_comparison(sql::function_call("count", {sql::int_literal(1)}),
                                            sqlkit::BinaryOperator::Gt, sql::int_literal(0));

  sqlkit::Select final_select;
  if (distinct) final_select.distinct = sqlkit::Distinct{};
  if (star) {
    sqlkit::QualifiedWildcard rest{sql::object_name(input_cte), {}};
    for (const sqlkit::Ident& name : left_out) rest.options.exclude.push_back(sqlkit::ObjectName{{name}});
    final_select.projection.emplace_back(std::move(rest));
  } else {
    final_select.projection = restored_columns(input_cte, columns, dialect);
  }
  sqlkit::Join cross;
  cross.relation = sql::table_factor(aggregate_cte);
  cross.kind = sqlkit::JoinKind::Cross;
  final_select.from.push_back(sqlkit::TableWithJoins{sql::table_factor(input_cte), {}});
  final_select.from.front().joins.push_back(std::move(cross));
  final_select.selection = wrapper_column(aggregate_cte, wrapper_ident(allowed_column));
  // The function decides first: a row the condition drops is no answer that it has not allowed.
  if (!kept_column.empty())
    final_select.selection = sql::case_when(std::move(*final_select.selection),
                                            sqlkit::IsCheck{wrapper_column(input_cte, wrapper_ident(kept_column)),
                                                            sqlkit::IsKind::True, /*negated=*/false},
                                            sqlkit::BoolLit{false});

  sqlkit::Query wrapped = std::move(query);
  *wrapped.body = sqlkit::SetExpr(std::move(final_select));
  wrapped.order_by = std::move(*order_by);
  if (!wrapped.with) wrapped.with = sqlkit::With{};
  wrapped.with->ctes.push_back(sql::cte(input_cte, std::move(input_query)));
  wrapped.with->ctes.push_back(sql::cte(aggregate_cte, sql::query_from_select(std::move(aggregate))));
  return wrapped;
}

std::expected<std::optional<RelationCheck>, RewriteError> plan_query_relation_resolution(
    const LumaretRewriter& engine, const sqlkit::Query& query, const RewriteContext& context) {
  if (engine.store.relation_udf_count() == 0) return std::nullopt;
  const sqlkit::SetExpr& body = *query.body;
  if (body.is<sqlkit::SetOperation>()) {
    if (set_operation_has_relation_policy(engine.store, body, &body, context))
      return refuse_statement("relation UDF resolution of a set operation is not supported yet");
    return std::nullopt;
  }
  // TABLE t is rewritten as SELECT * FROM t, whose scope is the same.
  std::optional<sqlkit::Select> table_select;
  if (const auto* table = body.get_if<sqlkit::TableQuery>()) table_select = select_star_from(*table);
  const sqlkit::Select* select = table_select ? &*table_select : body.get_if<sqlkit::Select>();
  if (!select) return std::nullopt;

  // The body's own scope: where a SELECT above aggregates its rows, it checks only their row part (the
  // body's SELECT keeps its address while it is rewritten).
  RewriteContext plan_context = context;
  if (auto left = context.derived_scope_policy_ids.find(body.get_if<sqlkit::Select>());
      left != context.derived_scope_policy_ids.end())
    plan_context.derived_policy_ids = left->second;
  auto planned = plan_select_scope_actions(engine, *select, plan_context);
  if (!planned) return std::unexpected(std::move(planned.error()));
  std::erase_if(planned->actions, [](const PolicyResolutionAction& action) {
    return action.kind != PolicyResolutionAction::Kind::RelationUdf;
  });
  if (!planned->actions.empty()) {
    auto action = relation_udf_action(planned->actions);
    if (!action) return std::unexpected(std::move(action.error()));
    if (*action)
      if (auto placed = check_relation_resolution_place(query, context, **action); !placed)
        return std::unexpected(std::move(placed.error()));
  }
  return RelationCheck{std::move(planned->actions), planned->aggregating};
}

std::expected<void, RewriteError> apply_query_relation_resolution(const LumaretRewriter& engine, sqlkit::Query& query,
                                                                  RelationCheck check, const RewriteContext& context) {
  // Where the body's SELECT aggregates rows that its derived tables carry, it checks those groups too.
  if (const auto* rewritten = query.body->get_if<sqlkit::Select>(); rewritten && context.carried_relation_checks)
    if (auto carried = context.carried_relation_checks->extract(rewritten))
      for (PolicyResolutionAction& action : carried_check_actions(engine.store, std::move(carried.mapped())))
        check.actions.push_back(std::move(action));
  auto action = relation_udf_action(check.actions);
  if (!action) return std::unexpected(std::move(action.error()));
  if (!*action) return {};
  if (auto placed = check_relation_resolution_place(query, context, **action); !placed) return placed;
  // A KILL or UDF wrap of the body returns only its output columns: the filter could not read the tables.
  if (is_row_resolution_wrap(query, *context.names)) return refuse_statement(std::string(RELATION_WITH_ROW_RESOLUTION));
  auto rows = single_row_part((*action)->filter, check.aggregating, *context.registry);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto violation = scope_violation((*action)->filter, check.aggregating, *context.registry);
  if (!violation) return std::unexpected(std::move(violation.error()));
  auto* select = query.body->get_if<sqlkit::Select>();
  // A window reads every row (or group) the SELECT keeps, which QUALIFY may then drop: each returned row
  // carries whether any of them violates.
  if (select && select_has_window_calls(*select)) violation = any_row_true(std::move(*violation), true);
  // The wrap names the columns it returns: the wildcards become the columns the catalog knows them by.
  if (select) expand_wildcards(*select, engine.catalog);
  const FailingSources failing = failing_sources_of(check.actions, context);
  std::optional<sqlkit::Expr> kept =
      select ? deciding_rows_kept(*select, check.aggregating, query, *violation, failing) : std::nullopt;
  if (select && !kept && *rows &&
      rows_decide_unseen(*select, conjunct_count(select->selection), check.aggregating, **rows, failing))
    return refuse_statement(fmt::format("{}: {}", RELATION_UNSEEN_ROWS, (*action)->concerns()));
  if (&query == context.exists_query && !kept && !check.aggregating &&
      decide_existence_in_place(query, *violation, (*action)->function, *context.registry))
    return {};
  auto wrapped = wrap_query_with_relation_resolution(std::move(query), std::move(*violation), (*action)->function,
                                                     *context.names, context.dialect, std::move(kept));
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  query = std::move(*wrapped);
  return {};
}

}  // namespace lumaret::rewriter
