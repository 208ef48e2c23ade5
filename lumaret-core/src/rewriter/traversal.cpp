#include "rewriter/traversal.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "query_analysis.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/pending_rewrites.hpp"
#include "rewriter/plan/scope_plan.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/rewriter.hpp"
#include "source_sets/analysis.hpp"
#include "sql/ast_stats.hpp"
#include "sql/expr_walk.hpp"

namespace lumaret::rewriter {

namespace {

using Done = std::expected<void, RewriteError>;

Done unsupported(std::string message) { return std::unexpected(RewriteError::unsupported_statement(std::move(message))); }

// Runs `step` on every part handed to the returned visitor until one fails; the first error is kept.
struct FirstError {
  Done result;

  template <class Step>
  auto each(Step step) {
    return [this, step](auto& part) {
      if (result) result = step(part);
    };
  }
};

// SELECT * FROM t, the SELECT that TABLE t stands for.
sqlkit::Select select_star_from(const sqlkit::TableQuery& table) {
  sqlkit::Select select;
  select.projection.emplace_back(sqlkit::Wildcard{});
  select.from.push_back(sqlkit::TableWithJoins{sqlkit::Table{table.name, {}, {}, false, false, {}}, {}});
  return select;
}

Done rewrite_scope(const LumaretRewriter& engine, sqlkit::Select& select, RewriteContext& context) {
  RewriteStatsCell* stats = context.collect_stats ? &engine.stats : nullptr;
  SelectAnalysis analysis =
      SelectAnalysis::from_select_with_id(select, 0, AggregateRegistry::for_dialect(SqlDialect::DuckDb));
  if (stats) stats->record_select_scope();

  RewriteContext scope_context = context;
  if (scope_context.output_mapping.empty())
    scope_context.output_mapping = select_output_column_mapping(select, engine.catalog);

  auto start = std::chrono::steady_clock::now();
  auto plan = plan_select_rewrite(engine.store, engine.catalog, stats, select, analysis, scope_context, {});
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (stats) stats->add_elapsed_planning(StageDuration::since(start));

  engine.statement_summary.record_scope(plan->diagnostics);
  if (stats)
    stats->accumulate_scope_diagnostics(plan->diagnostics.candidate_policies, plan->diagnostics.applicable_policies,
                                        plan->diagnostics.dominated_policies);
  return apply_select_rewrite_plan(select, std::move(*plan), analysis.is_aggregation, scope_context);
}

}  // namespace

Done rewrite_query_with_context(const LumaretRewriter& engine, sqlkit::Query& query, RewriteContext& context) {
  if (query.with)
    for (sqlkit::Cte& cte : query.with->ctes)
      if (auto done = rewrite_query_with_context(engine, *cte.query, context); !done) return done;

  if (limit_wrapper_needed(engine.store, query, context))
    return unsupported("LIMIT, OFFSET and FETCH over policy tables are not supported yet");
  if (auto done = rewrite_set_expr(engine, *query.body, context); !done) return done;

  FirstError clauses;
  for_each_query_clause_expr(
      query, clauses.each([&](sqlkit::Expr& e) { return rewrite_expr_subqueries(engine, e, context); }));
  return clauses.result;
}

Done rewrite_set_expr(const LumaretRewriter& engine, sqlkit::SetExpr& body, RewriteContext& context) {
  if (auto* select = body.get_if<sqlkit::Select>()) return rewrite_select(engine, *select, context);
  if (auto* nested = body.get_if<sqlkit::NestedQuery>()) return rewrite_query_with_context(engine, *nested->query, context);
  if (auto* operation = body.get_if<sqlkit::SetOperation>()) {
    // A policy whose sources the two operands share between them would need a policy split per operand;
    // without one, neither operand would enforce it.
    if (source_sets::set_operation_requires_cross_source_policies_for_store(engine.store, *operation->left,
                                                                            *operation->right))
      return unsupported("set operation whose operands share the sources of a policy is not supported yet");
    if (auto done = rewrite_set_expr(engine, *operation->left, context); !done) return done;
    return rewrite_set_expr(engine, *operation->right, context);
  }
  if (auto* values = body.get_if<sqlkit::Values>()) {
    FirstError rows;
    for (std::vector<sqlkit::Expr>& row : values->rows)
      for (sqlkit::Expr& e : row)
        rows.each([&](sqlkit::Expr& x) { return rewrite_expr_subqueries(engine, x, context); })(e);
    return rows.result;
  }
  if (auto* table = body.get_if<sqlkit::TableQuery>()) {
    body = select_star_from(*table);
    return rewrite_select(engine, *body.get_if<sqlkit::Select>(), context);
  }
  return {};
}

Done rewrite_select(const LumaretRewriter& engine, sqlkit::Select& select, RewriteContext& context) {
  if (context.collect_stats) engine.stats.add_ast_nodes_visited_rewrite(sql::count_select(select));

  auto propagation = derived_propagation_needed(engine.store, select, engine.registry, context);
  if (!propagation) return std::unexpected(std::move(propagation.error()));
  if (*propagation) return unsupported("aggregate policies on tables read through a derived table are not supported yet");

  FirstError parts;
  for_each_select_expr(select,
                       parts.each([&](sqlkit::Expr& e) { return rewrite_expr_subqueries(engine, e, context); }));
  for_each_from_factor(select, parts.each([&](sqlkit::TableFactor& factor) {
    return rewrite_derived_table_factor(engine, factor, context);
  }));
  if (!parts.result) return parts.result;

  return rewrite_scope(engine, select, context);
}

Done rewrite_expr_subqueries(const LumaretRewriter& engine, sqlkit::Expr& expr, RewriteContext& context) {
  Done result;
  sql::walk_exprs(expr, [&](sqlkit::Expr& e) {
    if (!result) return;
    if (sqlkit::Query* subquery = subquery_of(e)) result = rewrite_query_with_context(engine, *subquery, context);
  });
  return result;
}

Done rewrite_derived_table_factor(const LumaretRewriter& engine, sqlkit::TableFactor& factor, RewriteContext& context) {
  auto* derived = factor.get_if<sqlkit::Derived>();
  if (!derived || context.engine_derived_tables.contains(derived->subquery.get())) return {};
  return rewrite_query_with_context(engine, *derived->subquery, context);
}

}  // namespace lumaret::rewriter
