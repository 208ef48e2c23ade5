// The statement dispatcher: prepares the traversal state of one statement by its kind and hands its queries
// to the traversal.
#include "rewriter/dispatch.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "query_analysis.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/context.hpp"
#include "rewriter/dimension_reads.hpp"
#include "rewriter/qualify_filter.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/insert_output.hpp"
#include "rewriter/insert_target.hpp"
#include "rewriter/plan/occurrences.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/rewriter.hpp"
#include "rewriter/statement_ctes.hpp"

#include "rewriter/traversal.hpp"
#include "rewriter/update_plan.hpp"
#include "rewriter/wrapped_value_types.hpp"
#include "source_sets/analysis.hpp"
#include "statement_tables.hpp"
#include "sql/builders.hpp"
#include "sql/parameters.hpp"
#include "text.hpp"

namespace lumaret {

namespace {

using rewriter::RewriteContext;
using rewriter::UiMode;
using Done = std::expected<void, RewriteError>;

// The tables the statement reads: those its SELECT scopes name directly, and those the analysis found where
// no scope sees them (TABLE bodies, the tables under PIVOT, a write's FROM-like clauses); not the table an
// INSERT or a DELETE writes, which the statement does not read through that name.
TableKeySet statement_read_tables(const sqlkit::Statement& statement, const StatementAnalysis& analysis) {
  TableKeySet read = analysis.table_keys;
  if (const auto* insert = statement.get_if<sqlkit::Insert>()) read.erase(statement_table_key(insert->table));
  if (const auto* remove = statement.get_if<sqlkit::Delete>()) {
    if (const auto* target = remove->table.get_if<sqlkit::Table>()) read.erase(statement_table_key(target->name));
    for (const TableKey& key : source_sets::table_factor_source_tables(remove->table)) read.erase(key);
  }
  for (const SelectAnalysis& select : analysis.selects)
    read.insert(select.scope.direct_tables.begin(), select.scope.direct_tables.end());
  return read;
}

RewriteContext base_context(const LumaretRewriter& engine, const RewriteOptions& options,
                            rewriter::PolicyIdSet& enforced, const rewriter::SharedNames& names) {
  RewriteContext context;
  context.names = names;
  context.dialect = options.dialect.value_or(engine.dialect);
  context.catalog = &engine.catalog;
  context.enforced_policy_ids = &enforced;
  context.ui_stream_endpoint = options.ui_stream_endpoint;
  context.collect_stats = options.collect_stats;
  return context;
}

// The context of the statement's queries, planned with the engine's aggregates.
RewriteContext query_context(const LumaretRewriter& engine, const RewriteOptions& options,
                             rewriter::PolicyIdSet& enforced, const rewriter::SharedNames& names) {
  RewriteContext context = base_context(engine, options, enforced, names);
  context.registry = &engine.registry_for(options);
  return context;
}

// The context of the queries inside a write statement that are not the rows it writes.
RewriteContext write_context(const LumaretRewriter& engine, const RewriteOptions& options,
                             rewriter::PolicyIdSet& enforced, const rewriter::SharedNames& names) {
  RewriteContext context = query_context(engine, options, enforced, names);
  context.in_write = true;
  return context;
}

// Every query of a write statement, rewritten as a query of its own: those it holds whole (its CTEs, an
// INSERT's source) with `held`, the derived tables of its FROM-like clauses and the subqueries of its own
// expressions with `nested`.
template <class Write>
Done rewrite_statement_queries(const LumaretRewriter& engine, Write& statement, RewriteContext& held,
                               RewriteContext& nested) {
  Done result;
  rewriter::for_each_statement_part(
      statement,
      [&](sqlkit::Query& query) {
        if (result) result = rewriter::rewrite_query_with_context(engine, query, held);
      },
      [&](sqlkit::TableFactor& factor) {
        if (result) result = rewriter::rewrite_derived_table_factor(engine, factor, nested);
      },
      [&](sqlkit::Expr& e) {
        if (result) result = rewriter::rewrite_expr_subqueries(engine, e, nested);
      });
  return result;
}

// The WHERE of an UPDATE or DELETE, its EXISTS, IN and scalar subqueries checked per key as in a SELECT over
// the tables the statement names (`check_subqueries_in_place`).
Done check_write_subqueries(const LumaretRewriter& engine, std::vector<sqlkit::TableWithJoins> tables,
                            std::optional<sqlkit::Expr>& where, RewriteContext& context) {
  if (!where) return {};
  sqlkit::Select scope;
  scope.from = std::move(tables);
  scope.selection = std::move(where);
  auto done = rewriter::check_subqueries_in_place(engine, scope, context);
  where = std::move(scope.selection);
  return done;
}

// Whether an active policy reads `table` as one of its sources.
bool reads_as_source(const PolicyStore& store, const TableKey& table) {
  for (std::size_t id : store.candidate_scope_lookup(TableKeySet{table}, std::nullopt, true).iter())
    if (const CompiledPolicy* compiled = store.live_policy(id);
        compiled && std::ranges::find(compiled->source_keys, table) != compiled->source_keys.end())
      return true;
  return false;
}

// Whether an active policy is a candidate for some of `tables`.
bool has_candidates(const PolicyStore& store, const TableKeySet& tables) {
  return !tables.empty() && store.candidate_scope_lookup(tables, std::nullopt, true).iter().next().has_value();
}

// An INSERT: its source's rows, with the policies that check them where they are produced (see
// rewriter/insert_target.hpp), and the row ON CONFLICT DO UPDATE makes. The statement stays an INSERT
// whatever its policies name: a write is never turned into a read.
Done rewrite_insert(const LumaretRewriter& engine, sqlkit::Insert& insert, const RewriteOptions& options,
                    rewriter::PolicyIdSet& enforced, const rewriter::SharedNames& names) {
  RewriteContext context = write_context(engine, options, enforced, names);
  auto target = std::make_shared<rewriter::InsertTarget>(
      rewriter::insert_target_of(insert, engine.catalog, options.dialect.value_or(engine.dialect)));
  const std::vector<ApplicablePolicy> checks = rewriter::written_rows_policies(engine.store, *target);
  for (const ApplicablePolicy& check : checks) target->checks.push_back(check.policy->constraint);
  context.sink_table = target->sink;
  context.ui_mode = UiMode::Insert;

  if (insert.source) {
    context.written_rows = &*insert.source;
    auto* select = insert.source->body->get_if<sqlkit::Select>();
    // The rows are checked column by column in the catalog's order: the database must fill them in it. A
    // database that fills the leading columns with shorter rows gets as many as the rows hold.
    if (insert.columns.empty() && !target->by_name && target->columns && (select || !checks.empty())) {
      std::size_t filled = target->columns->size();
      if (context.dialect.insert_fills_leading_columns())
        if (auto width = rewriter::written_row_width(*insert.source, engine.catalog, context.dialect))
          filled = std::min(filled, *width);
      for (std::size_t i = 0; i < filled; ++i) insert.columns.push_back(sql::written_ident((*target->columns)[i]));
    }
    if (select) {
      auto plan = rewriter::plan_insert_output_policy(engine.store, *insert.source,
                                                      rewriter::written_rows_mapping(*target, *select),
                                                      engine.registry_for(options), *names);
      if (!plan) return std::unexpected(std::move(plan.error()));
      if (*plan) context.insert_output_plan = std::make_shared<const rewriter::InsertOutputPolicyPlan>(std::move(**plan));
    }
  }
  context.insert_target = target;
  // DO UPDATE changes, and RETURNING then hands back, a row of the target as it stands, which the policies
  // that read the target would hide. The row it writes is checked below.
  if (insert.on_conflict && std::holds_alternative<sqlkit::OnConflictDoUpdate>(insert.on_conflict->action) &&
      reads_as_source(engine.store, TableKey(target->sink)))
    return refuse_statement("INSERT ... ON CONFLICT DO UPDATE on a table that policies read is not supported yet");

  // Only the source's rows are written: its CTEs are queries of the INSERT that write nothing; the
  // subqueries of ON CONFLICT and RETURNING read tables like any query (no sink, no output mapping).
  RewriteContext rows = context;
  rows.writes_rows = true;
  RewriteContext reads = write_context(engine, options, enforced, names);
  Done result;
  rewriter::for_each_statement_part(
      insert,
      [&](sqlkit::Query& query) {
        const bool source = insert.source && &query == &*insert.source;
        if (result) result = rewriter::rewrite_query_with_context(engine, query, source ? rows : context);
      },
      [&](sqlkit::TableFactor& factor) {
        if (result) result = rewriter::rewrite_derived_table_factor(engine, factor, reads);
      },
      [&](sqlkit::Expr& e) {
        if (result) result = rewriter::rewrite_expr_subqueries(engine, e, reads);
      });
  if (!result) return result;
  RewriteStatsCell* stats = options.collect_stats ? &engine.stats() : nullptr;
  if (auto checked = rewriter::check_on_conflict_update(engine.store, stats, engine.registry_for(options), insert, *target, checks);
      !checked)
    return checked;

  return {};
}

// DELETE writes no rows of its own: the rows of its target need no policy. Its queries are rewritten like
// any query; tables read through USING, and rows of a policy table handed back by RETURNING, are refused.
Done rewrite_delete(const LumaretRewriter& engine, sqlkit::Delete& remove, const RewriteOptions& options,
                    const TableKeySet& read,
                   const rewriter::SharedNames& names) {
  rewriter::PolicyIdSet enforced;
  RewriteContext context = write_context(engine, options, enforced, names);
  std::vector<sqlkit::TableWithJoins> tables{sqlkit::TableWithJoins{remove.table, {}}};
  tables.insert(tables.end(), remove.using_.begin(), remove.using_.end());
  if (auto done = check_write_subqueries(engine, std::move(tables), remove.selection, context); !done) return done;
  if (auto done = rewrite_statement_queries(engine, remove, context, context); !done) return done;

  // The named tables of USING; its derived tables were rewritten as queries.
  TableKeySet using_tables;
  auto named = [&](const sqlkit::TableFactor& factor) {
    if (const auto* table = factor.get_if<sqlkit::Table>(); table && !table->args)
      using_tables.insert(statement_table_key(table->name));
  };
  for (const sqlkit::TableWithJoins& item : remove.using_) {
    rewriter::for_each_nested_factor(item.relation, named);
    for (const sqlkit::Join& join : item.joins) rewriter::for_each_nested_factor(join.relation, named);
  }
  if (has_candidates(engine.store, using_tables))
    return refuse_statement("DELETE ... USING a policy table is not supported yet");
  if (!remove.returning.empty() && has_candidates(engine.store, source_sets::table_factor_source_tables(remove.table)))
    return refuse_statement("DELETE ... RETURNING rows of a policy table is not supported yet");
  return rewriter::check_policies_taken_up(engine.store, read, std::nullopt, enforced);
}

// ---------------------------------------------------------------------------------------------------------
// UPDATE and MERGE

// The named tables of the UPDATE's scope (target, its joins, the FROM clause), each read under its name.
std::vector<rewriter::TableOccurrence> update_occurrences(const sqlkit::Update& update) {
  sqlkit::Select scope;
  scope.from.push_back(update.table);
  scope.from.insert(scope.from.end(), update.from.begin(), update.from.end());
  return rewriter::select_table_occurrences(scope);
}

void record_diagnostics(const LumaretRewriter& engine, const ScopePlanDiagnostics& diagnostics,
                        RewriteStatsCell* stats) {
  engine.statement_summary().record_scope(diagnostics);
  if (stats)
    stats->accumulate_scope_diagnostics(diagnostics.candidate_policies, diagnostics.applicable_policies,
                                        diagnostics.dominated_policies);
}

// Subqueries, CTEs and derived tables are rewritten as queries; then every policy on the tables the UPDATE
// names, and every policy whose sink is its target, is ANDed into its WHERE.
Done rewrite_update(const LumaretRewriter& engine, sqlkit::Update& update, const RewriteOptions& options,
                    const TableKeySet& read,
                   const rewriter::SharedNames& names) {
  rewriter::PolicyIdSet enforced;
  RewriteContext queries = write_context(engine, options, enforced, names);
  std::vector<sqlkit::TableWithJoins> tables{update.table};
  tables.insert(tables.end(), update.from.begin(), update.from.end());
  if (auto done = check_write_subqueries(engine, std::move(tables), update.selection, queries); !done) return done;
  if (auto done = rewrite_statement_queries(engine, update, queries, queries); !done) return done;

  const auto* target = update.table.relation.get_if<sqlkit::Table>();
  std::optional<std::string> sink;
  if (target) sink = sqlkit::to_sql(target->name);
  TableScope scope;
  scope.add_table_with_joins(update.table, true);
  for (const sqlkit::TableWithJoins& item : update.from) scope.add_table_with_joins(item, true);

  RewriteContext context = base_context(engine, options, enforced, names);
  context.sink_table = sink;
  if (target)
    context.output_mapping =
        rewriter::assigned_row_mapping(update.assignments, target->alias ? std::vector{target->alias->name} : target->name.parts,
                                       engine.catalog.columns(sqlkit::to_sql(target->name)));
  else
    context.output_mapping = rewriter::assigned_row_mapping(update.assignments, {}, nullptr);
  if (engine.store.ui_count() > 0) context.ui_mode = options.ui_update_edited_rows ? UiMode::UpdateEdited : UiMode::UpdateApproval;

  RewriteStatsCell* stats = options.collect_stats ? &engine.stats() : nullptr;
  const std::vector<rewriter::TableOccurrence> occurrences = update_occurrences(update);
  auto plan = rewriter::plan_update_scope(engine.store, stats, engine.catalog, scope, occurrences, sink, context);
  if (!plan) return std::unexpected(std::move(plan.error()));
  record_diagnostics(engine, plan->diagnostics, stats);
  // A tuple assignment writes columns that the new row above does not know.
  bool tuple = std::ranges::any_of(update.assignments, [](const sqlkit::Assignment& a) { return a.tuple; });
  if (tuple && !plan->actions.empty())
    return refuse_statement("tuple assignment in an UPDATE that policies govern is not supported yet");
  const std::optional<sqlkit::Expr> where = update.selection;
  const rewriter::UiUpdateStatement statement{update.assignments, target, occurrences, engine.catalog};
  if (auto done = rewriter::apply_update_scope_plan(*plan, update.selection, context, engine.store, statement); !done)
    return done;
  if (auto done = rewriter::store_update_ui_followup(engine.store, engine.catalog, context, *plan,
                                                     {update, where, scope, occurrences, sink}, engine.ui_followup());
      !done)
    return done;

  enforced.insert(plan->enforced.begin(), plan->enforced.end());
  TableKeySet scope_read = read;
  scope_read.insert(scope.direct_tables.begin(), scope.direct_tables.end());
  return rewriter::check_policies_taken_up(engine.store, scope_read, sink, enforced);
}

// A MERGE reads its source, filtered by the REMOVE policies on its tables; a derived source is rewritten
// as a query. Its target is written and read: a policy on it, or any other policy left unenforced, is
// refused.
Done rewrite_merge(const LumaretRewriter& engine, sqlkit::Merge& merge, const RewriteOptions& options,
                   const TableKeySet& read,
                   const rewriter::SharedNames& names) {
  rewriter::PolicyIdSet enforced;
  RewriteContext queries = write_context(engine, options, enforced, names);
  // Before the source is filtered: the filter makes it a derived table of the engine's own.
  if (auto done = rewrite_statement_queries(engine, merge, queries, queries); !done) return done;

  RewriteStatsCell* stats = options.collect_stats ? &engine.stats() : nullptr;
  const bool named_source = merge.source.is<sqlkit::Table>();
  TableKeySet source_tables = source_sets::table_factor_source_tables(merge.source);
  auto plan = rewriter::plan_merge_source_filters(engine.store, stats, engine.catalog, queries.dialect,
                                                  named_source ? source_tables : TableKeySet{});
  if (!plan) return std::unexpected(std::move(plan.error()));
  record_diagnostics(engine, plan->diagnostics, stats);
  // A derived source had its policies enforced by its own rewrite.
  if (named_source && !plan->filters.empty()) {
    auto filtered = rewriter::filter_table_factor(merge.source, rewriter::join_conjuncts(std::move(plan->filters)));
    if (!filtered) return std::unexpected(std::move(filtered.error()));
    enforced.insert(plan->enforced.begin(), plan->enforced.end());
  }

  std::optional<std::string> sink;
  if (const auto* target = merge.target.get_if<sqlkit::Table>()) sink = sqlkit::to_sql(target->name);
  TableKeySet target_tables = source_sets::table_factor_source_tables(merge.target);
  if (sink) target_tables.insert(TableKey(*sink));
  std::optional<TableKey> sink_key;
  if (sink) sink_key = TableKey(*sink);
  for (std::size_t id : engine.store.candidate_scope_lookup(target_tables, sink_key, false).iter())
    if (!enforced.contains(id)) return refuse_statement("MERGE into a table that policies govern is not supported yet");
  if (named_source)
    for (std::size_t id : engine.store.candidate_ids_for_tables(source_tables))
      if (const CompiledPolicy* compiled = engine.store.live_policy(id);
          compiled && !enforced.contains(id) && compiled->policy.on_fail.kind() != Resolution::Kind::Remove)
        return refuse_statement(fmt::format("{} resolution on a MERGE source is not supported yet",
                                       compiled->policy.on_fail.as_label()));

  TableKeySet merge_read = read;
  if (named_source) merge_read.insert(source_tables.begin(), source_tables.end());
  merge_read.insert(target_tables.begin(), target_tables.end());
  return rewriter::check_policies_taken_up(engine.store, merge_read, sink, enforced);
}

Done rewrite_statement(const LumaretRewriter& engine, sqlkit::Statement& statement, const RewriteOptions& options,
                       const StatementAnalysis* analysis, const PartialPushScope* partial,
                       const rewriter::SharedNames& names,
                       const std::shared_ptr<absl::flat_hash_set<std::string>>& statement_level_resolutions) {
  rewriter::PolicyIdSet enforced;
  // What the statement reads is taken before it is rewritten: the tables that the rewrite adds are read by
  // the policies' own evaluation.
  auto read_tables = [&] {
    return statement_read_tables(
        statement,
        analysis ? *analysis : StatementAnalysis::from_statement_with_registry(statement, engine.registry_for(options), nullptr));
  };
  if (auto* query = statement.get_if<sqlkit::Query>()) {
    TableKeySet read = read_tables();
    RewriteContext context = query_context(engine, options, enforced, names);
    context.returns_rows = true;
    context.statement_level_resolutions = statement_level_resolutions;
    if (engine.store.ui_count() > 0) context.ui_mode = UiMode::Query;
    if (partial) {
      context.limited_cte_name = partial->limited_cte_name;
      if (partial->select) context.derived_scope_policy_ids[partial->select] = partial->group_checks_apart;
      enforced.insert(partial->group_checks_apart.begin(), partial->group_checks_apart.end());
    }
    if (auto done = rewriter::rewrite_query_with_context(engine, *query, context); !done) return done;
    return rewriter::check_policies_taken_up(engine.store, read, std::nullopt, enforced);
  }
  if (auto* insert = statement.get_if<sqlkit::Insert>()) {
    TableKeySet read = read_tables();
    if (auto done = rewrite_insert(engine, *insert, options, enforced, names); !done) return done;
    return rewriter::check_policies_taken_up(engine.store, read, sqlkit::to_sql(insert->table), enforced);
  }
  if (auto* remove = statement.get_if<sqlkit::Delete>()) return rewrite_delete(engine, *remove, options, read_tables(), names);
  if (auto* update = statement.get_if<sqlkit::Update>()) return rewrite_update(engine, *update, options, read_tables(), names);
  if (auto* merge = statement.get_if<sqlkit::Merge>()) return rewrite_merge(engine, *merge, options, read_tables(), names);
  return {};
}

}  // namespace

Done rewrite_statement_full_push(const LumaretRewriter& engine, sqlkit::Statement& statement,
                                 const RewriteOptions& options, const StatementAnalysis* analysis,
                                 const PartialPushScope* partial) {
  // Anonymous parameters bind by position: numbered, they keep their values wherever the rewrite puts them.
  if (auto numbered = sql::number_anonymous_parameters(statement, options.dialect.value_or(engine.dialect)); !numbered)
    return numbered;
  // The names the rewrite gives keep clear of the statement's as written and of the policies'.
  auto names = std::make_shared<rewriter::NameAllocator>(statement, &engine.store, &engine.catalog);
  auto statement_level_resolutions = std::make_shared<absl::flat_hash_set<std::string>>();
  if (auto done = rewrite_statement(engine, statement, options, analysis, partial, names, statement_level_resolutions);
      !done)
    return done;
  const SqlDialect dialect = options.dialect.value_or(engine.dialect);
  // The checks the rewrite put in QUALIFY, in a database that has no such clause.
  if (auto done = rewriter::qualify_as_filter(statement, dialect, *names); !done) return done;
  // The untyped values that the wraps moved where the database would read them as text.
  if (auto done = rewriter::type_wrapped_untyped_values(statement, dialect, *names, engine.catalog,
                                                        engine.registry_for(options));
      !done)
    return done;
  // The policies' reads of their dimensions, wherever the rewrite put them, become SQL.
  if (engine.store.dimension_count() > 0)
    if (auto done =
            rewriter::resolve_dimension_reads(statement, dialect, *names, engine.catalog, engine.registry_for(options));
        !done)
      return done;
  // Last, when nothing looks for the wraps where they were made: the CTEs that read nothing of the query
  // around them go to the head of the statement.
  rewriter::move_ctes_to_statement_head(statement, *statement_level_resolutions);
  return {};
}

}  // namespace lumaret
