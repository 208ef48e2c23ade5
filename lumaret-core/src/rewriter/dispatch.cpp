// The statement dispatcher: prepares the traversal state of one statement by its kind and hands its queries
// to the traversal.
#include "rewriter/dispatch.hpp"

#include <sqlkit/printer.hpp>

#include "query_analysis.hpp"
#include "rewrite_strategy.hpp"
#include "rewriter/context.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/pending_rewrites.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/rewriter.hpp"

#include "rewriter/traversal.hpp"
#include "source_sets/analysis.hpp"
#include "sql/builders.hpp"
#include "text.hpp"

namespace lumaret {

namespace {

using rewriter::RewriteContext;
using rewriter::UiMode;
using Done = std::expected<void, RewriteError>;

Done unsupported(std::string message) { return std::unexpected(RewriteError::unsupported_statement(std::move(message))); }

// Whether some active policy is a candidate for the statement's tables and sink.
bool statement_has_candidates(const LumaretRewriter& engine, const sqlkit::Statement& statement) {
  StatementAnalysis analysis = StatementAnalysis::from_statement_with_registry(statement, engine.registry, nullptr);
  TableKeySet tables = candidate_lookup_tables(analysis);
  std::size_t count = 0;
  candidate_semiring(engine.store, tables, analysis.sink_key, count);
  return count > 0;
}

// The tables that the statement's SELECT scopes name directly.
TableKeySet scope_read_tables(const StatementAnalysis& analysis) {
  TableKeySet read;
  for (const SelectAnalysis& select : analysis.selects)
    read.insert(select.scope.direct_tables.begin(), select.scope.direct_tables.end());
  return read;
}

RewriteContext base_context(const RewriteOptions& options, rewriter::PolicyIdSet& enforced) {
  RewriteContext context;
  context.enforced_policy_ids = &enforced;
  context.ui_stream_endpoint = options.ui_stream_endpoint;
  context.collect_stats = options.collect_stats;
  return context;
}

Done rewrite_with(const LumaretRewriter& engine, std::optional<sqlkit::With>& with, RewriteContext& context) {
  if (with)
    for (sqlkit::Cte& cte : with->ctes)
      if (auto done = rewriter::rewrite_query_with_context(engine, *cte.query, context); !done) return done;
  return {};
}

template <class Items>
Done rewrite_item_subqueries(const LumaretRewriter& engine, Items& items, RewriteContext& context) {
  Done result;
  rewriter::for_each_item_expr(items, [&](sqlkit::Expr& e) {
    if (result) result = rewriter::rewrite_expr_subqueries(engine, e, context);
  });
  return result;
}

Done rewrite_optional_expr(const LumaretRewriter& engine, std::optional<sqlkit::Expr>& expr, RewriteContext& context) {
  return expr ? rewriter::rewrite_expr_subqueries(engine, *expr, context) : Done{};
}

// The output mapping of an INSERT whose source is a plain SELECT: each target column bound to the item
// at its position, then each item's own output name. A wildcard expands to a number of columns not known
// here, so the target columns from its position on are marked as having no known item.
rewriter::OutputColumnMapping insert_output_columns(const sqlkit::Insert& insert, const sqlkit::Select& select) {
  rewriter::OutputColumnMapping mapping;
  std::size_t first_wildcard = 0;
  while (first_wildcard < select.projection.size() &&
         !std::holds_alternative<sqlkit::Wildcard>(select.projection[first_wildcard]) &&
         !std::holds_alternative<sqlkit::QualifiedWildcard>(select.projection[first_wildcard]))
    ++first_wildcard;
  for (std::size_t i = 0; i < select.projection.size(); ++i) {
    const sqlkit::SelectItem& item = select.projection[i];
    const sqlkit::Expr* expr = nullptr;
    if (const auto* plain = std::get_if<sqlkit::UnnamedExpr>(&item)) expr = &plain->expr;
    else if (const auto* aliased = std::get_if<sqlkit::ExprWithAlias>(&item)) expr = &aliased->expr;
    if (!expr) continue;
    if (i < first_wildcard && i < insert.columns.size())
      rewriter::insert_output_mapping(mapping, insert.columns[i].value, *expr);
    if (auto name = rewriter::select_item_output_name(item)) {
      std::string key = ascii_lower(*name);
      if (!mapping.columns.contains(key)) mapping.columns.emplace(std::move(key), *expr);
    }
  }
  for (std::size_t i = first_wildcard; i < insert.columns.size(); ++i) {
    std::string key = ascii_lower(insert.columns[i].value);
    mapping.columns.erase(key);
    mapping.ambiguous.erase(key);
    mapping.after_wildcard.insert(std::move(key));
  }
  return mapping;
}

Done rewrite_insert(const LumaretRewriter& engine, sqlkit::Insert& insert, const RewriteOptions& options,
                    rewriter::PolicyIdSet& enforced) {
  std::string sink = sqlkit::to_sql(insert.table);
  RewriteContext context = base_context(options, enforced);
  context.registry = &engine.registry;
  context.sink_table = sink;
  context.ui_mode = UiMode::Insert;

  if (insert.source) {
    auto* select = insert.source->body->get_if<sqlkit::Select>();
    if (insert.columns.empty() && select)
      if (const std::vector<std::string>* columns = engine.catalog.columns(sink))
        for (const std::string& column : *columns) insert.columns.push_back(sql::name_ident(column));
    if (select) context.output_mapping = insert_output_columns(insert, *select);
    auto output_plan = rewriter::insert_output_plan_needed(engine.store, *insert.source, engine.registry);
    if (!output_plan) return std::unexpected(std::move(output_plan.error()));
    if (*output_plan) return unsupported("INSERT output policies are not supported yet");
  }

  if (auto done = rewrite_with(engine, insert.with, context); !done) return done;
  if (insert.source)
    if (auto done = rewriter::rewrite_query_with_context(engine, *insert.source, context); !done) return done;
  if (insert.on_conflict) {
    if (auto done = rewrite_optional_expr(engine, insert.on_conflict->target_selection, context); !done) return done;
    if (auto* update = std::get_if<sqlkit::OnConflictDoUpdate>(&insert.on_conflict->action)) {
      for (sqlkit::Assignment& assignment : update->assignments)
        if (auto done = rewriter::rewrite_expr_subqueries(engine, assignment.value, context); !done) return done;
      if (auto done = rewrite_optional_expr(engine, update->selection, context); !done) return done;
    }
  }
  return rewrite_item_subqueries(engine, insert.returning, context);
}

// DELETE writes no rows of its own: the rows of its target need no policy. Subqueries in its clauses are
// rewritten like those of a query; tables read through USING, and rows of a policy table handed back by
// RETURNING, are refused.
Done rewrite_delete(const LumaretRewriter& engine, sqlkit::Delete& remove, const RewriteOptions& options) {
  rewriter::PolicyIdSet enforced;
  RewriteContext context = base_context(options, enforced);
  context.registry = &engine.registry;
  if (auto done = rewrite_with(engine, remove.with, context); !done) return done;
  if (auto done = rewrite_optional_expr(engine, remove.selection, context); !done) return done;
  if (auto done = rewrite_item_subqueries(engine, remove.returning, context); !done) return done;

  TableKeySet using_tables;
  for (const sqlkit::TableWithJoins& item : remove.using_) {
    using_tables.merge(source_sets::table_factor_source_tables(item.relation));
    for (const sqlkit::Join& join : item.joins) using_tables.merge(source_sets::table_factor_source_tables(join.relation));
  }
  auto has_candidates = [&](const TableKeySet& tables) {
    return !tables.empty() && engine.store.candidate_scope_lookup(tables, std::nullopt, true).iter().next().has_value();
  };
  if (has_candidates(using_tables)) return unsupported("DELETE ... USING a policy table is not supported yet");
  if (!remove.returning.empty() && has_candidates(source_sets::table_factor_source_tables(remove.table)))
    return unsupported("DELETE ... RETURNING rows of a policy table is not supported yet");
  return {};
}

}  // namespace

Done rewrite_statement_full_push(const LumaretRewriter& engine, sqlkit::Statement& statement,
                                 const RewriteOptions& options, const StatementAnalysis* analysis) {
  rewriter::PolicyIdSet enforced;
  // What the statement reads is taken before it is rewritten: the tables that the rewrite adds are read by
  // the policies' own evaluation.
  auto read_tables = [&] {
    return scope_read_tables(
        analysis ? *analysis : StatementAnalysis::from_statement_with_registry(statement, engine.registry, nullptr));
  };
  if (auto* query = statement.get_if<sqlkit::Query>()) {
    TableKeySet read = read_tables();
    RewriteContext context = base_context(options, enforced);
    context.registry = &engine.registry;
    if (engine.store.ui_count() > 0) context.ui_mode = UiMode::Query;
    if (auto done = rewriter::rewrite_query_with_context(engine, *query, context); !done) return done;
    return rewriter::check_policies_taken_up(engine.store, read, std::nullopt, enforced);
  }
  if (auto* insert = statement.get_if<sqlkit::Insert>()) {
    TableKeySet read = read_tables();
    if (auto done = rewrite_insert(engine, *insert, options, enforced); !done) return done;
    return rewriter::check_policies_taken_up(engine.store, read, sqlkit::to_sql(insert->table), enforced);
  }
  if (auto* remove = statement.get_if<sqlkit::Delete>()) return rewrite_delete(engine, *remove, options);
  // The UPDATE and MERGE plans are not part of this build: a statement on which some policy is a candidate
  // is refused.
  if ((statement.is<sqlkit::Update>() || statement.is<sqlkit::Merge>()) && statement_has_candidates(engine, statement))
    return std::unexpected(strategy_unavailable_error(rewrite_statement_kind(statement)));
  return {};
}

}  // namespace lumaret
