/*
 * Works out what an INSERT writes and which policies check the written rows, and builds those
 * checks where the rows are produced. `insert_target_of` runs first: it records the sink, the
 * target's columns, the CTEs in scope and every table the source reads, with CTE names followed
 * through to their tables. `written_rows_policies` and `resolve_select_scope_policies` use that
 * target to pick the policies that name the written rows. `build_written_rows_filter` then turns
 * each such policy into a filter on the SELECT that produces the rows, using the hidden aggregate
 * columns when an output plan covers it. `values_as_select` recasts VALUES as such a SELECT, and
 * `check_on_conflict_update` adds the same kind of check to the WHERE of ON CONFLICT DO UPDATE.
 */
#include "rewriter/insert_target.hpp"

#include <algorithm>
#include <utility>

#include <absl/functional/function_ref.h>
#include <fmt/format.h>
#include <sqlkit/printer.hpp>

#include "query_analysis.hpp"
#include "rewriter/aggregates.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/insert_output.hpp"
#include "rewriter/plan/actions.hpp"
#include "rewriter/policy_filters.hpp"
#include "sql/builders.hpp"
#include "sql/dialect_lowering.hpp"
#include "sql/render.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

// The base name passed to the allocator for the derived table that wraps VALUES in
// `values_as_select`.
constexpr std::string_view VALUES_ALIAS = "__lumaret_values";

// Keys each CTE by its lowercased alias. A name that appears in more than one WITH clause gets the
// union of what each of its queries reads, because `insert` merges into the existing entry. An
// absent WITH adds nothing.
void add_cte_tables(absl::flat_hash_map<std::string, TableKeySet>& ctes, const std::optional<sqlkit::With>& with) {
  if (!with) return;
  for (const sqlkit::Cte& cte : with->ctes) {
    TableKeySet read = query_read_tables(*cte.query);
    ctes[ascii_lower(cte.alias.name.value)].insert(read.begin(), read.end());
  }
}

// The CTEs of the query and of the nested queries its body is made of: the WITH clauses around the SELECTs
// that produce the rows.
void add_query_cte_tables(absl::flat_hash_map<std::string, TableKeySet>& ctes, const sqlkit::Query& query);

// Only nested queries and set operations can carry WITH clauses around the row-producing SELECTs,
// so only those are entered; a SELECT, VALUES or TABLE leaf adds nothing here.
void add_body_cte_tables(absl::flat_hash_map<std::string, TableKeySet>& ctes, const sqlkit::SetExpr& body) {
  if (const auto* nested = body.get_if<sqlkit::NestedQuery>()) {
    add_query_cte_tables(ctes, *nested->query);
  } else if (const auto* operation = body.get_if<sqlkit::SetOperation>()) {
    add_body_cte_tables(ctes, *operation->left);
    add_body_cte_tables(ctes, *operation->right);
  }
}

void add_query_cte_tables(absl::flat_hash_map<std::string, TableKeySet>& ctes, const sqlkit::Query& query) {
  add_cte_tables(ctes, query.with);
  add_body_cte_tables(ctes, *query.body);
}

// The tables, with the tables of every CTE among them added (a name that is a CTE and a table counts as
// both).
TableKeySet with_cte_tables(TableKeySet tables, const absl::flat_hash_map<std::string, TableKeySet>& ctes) {
  // A worklist that expands each CTE name into what it reads, and each name it reaches in turn.
  // For example, starting from {a} with CTEs a→{b} and b→{t}, it yields {a, b, t}; the CTE names
  // stay in the set.
  std::vector<TableKey> pending(tables.begin(), tables.end());
  absl::flat_hash_set<std::string> followed;
  while (!pending.empty()) {
    TableKey key = std::move(pending.back());
    pending.pop_back();
    auto found = ctes.find(key.as_str());
    // Each CTE is expanded once, so a CTE that reads itself, or a cycle of CTEs, ends the loop.
    // Names that are not CTEs are never marked, because they have nothing to expand.
    if (found == ctes.end() || !followed.insert(key.as_str()).second) continue;
    for (const TableKey& read : found->second)
      if (tables.insert(read).second) pending.push_back(read);
  }
  return tables;
}

// Whether the reference's qualifier, compared by `normalize_key`, is `name`.
bool qualifier_is(const QualifiedColumn& column, std::string_view name) {
  return TableName(column.table).matches_name(name);
}

// The first table (as the constraint writes it) whose columns the constraint reads other than through the
// written row and that `read_directly` does not hold; a column without qualifier is one of the policy's
// sources, each of which must be read directly. The written row is read through `_OUTPUT_`, the sink alias
// and the target's name; where the policy reads the target as a source too, its name stands for the
// written row only where the row has the column and the policy has no sink alias.
std::optional<std::string> unread_table(const sqlkit::Expr& constraint, const PolicyIr& policy,
                                        const InsertTarget& target, const OutputColumnMapping& output,
                                        absl::FunctionRef<bool(const TableKey&)> read_directly,
                                        const InsertOutputPolicyPlan* plan = nullptr) {
  // Whether the policy reads the target table as one of its sources, compared case-insensitively.
  // When it does, the target's name is ambiguous between the written row and a source scan.
  const bool sink_is_source =
      std::ranges::any_of(policy.sources, [&](const std::string& s) { return ascii_iequals(s, target.sink); });
  std::optional<std::string> unread;
  walk_exprs_pruned(constraint, [&](const sqlkit::Expr& e) {
    // Once an unread table has been found, nothing else is entered.
    if (unread) return false;
    if (const auto* bare = e.get_if<sqlkit::Ident>()) {
      // A hidden column of the plan, which the aggregation CTE computes.
      if (plan && std::ranges::any_of(plan->hidden_columns, [&](const AggregateProjection& hidden) {
            return hidden.alias == bare->value;
          }))
        return false;
      // An unqualified column belongs to the policy's sources, so each source that is not read
      // directly is reported with that column's name.
      for (const std::string& source : policy.sources)
        if (!read_directly(TableKey(source))) unread = fmt::format("{} (for its column {})", source, bare->value);
      // With no sources, an unqualified column can come from nowhere, so the name itself is
      // reported.
      if (policy.sources.empty()) unread = bare->value;
      return false;
    }
    const auto* compound = e.get_if<sqlkit::CompoundIdentifier>();
    // Only identifiers are judged; any other expression is entered so the identifiers inside it
    // are reached.
    if (!compound) return true;
    auto column = QualifiedColumn::from_compound_identifier(compound->parts);
    // A compound identifier that does not parse as a qualified column, or one qualified by
    // `_OUTPUT_`, reads the written row.
    if (!column || qualifier_is(*column, OUTPUT_MARKER)) return false;
    if (policy.sink && policy.sink_alias && qualifier_is(*column, *policy.sink_alias)) return false;
    // Example: a policy with sources [orders] and sink orders, with no sink alias. `orders.total`
    // counts as the written row when the output mapping holds total, but `orders.note` does not
    // when note is missing, so it must be read directly.
    if (policy.sink && qualifier_is(*column, target.sink) &&
        (!sink_is_source || (!policy.sink_alias && output.columns.contains(normalize_key(column->column)))))
      return false;
    // Any other qualifier is a table that the producing scope must read directly.
    if (!read_directly(TableKey(column->table))) unread = column->table;
    return false;
  });
  return unread;
}

bool has_default_value(const sqlkit::Values& values) {
  for (const std::vector<sqlkit::Expr>& row : values.rows)
    for (const sqlkit::Expr& value : row)
      if (value.is<sqlkit::DefaultValue>()) return true;
  return false;
}

// A KILL resolution and a UDF resolution calling the kill function (by any letter case) both count
// as kill, and `check_on_conflict_update` treats them the same.
bool resolves_by_kill(const Resolution& resolution) {
  return resolution.kind() == Resolution::Kind::Kill ||
         (resolution.kind() == Resolution::Kind::Udf && ascii_iequals(resolution.function_name(), KILL_FUNCTION));
}

}  // namespace

// The sink is kept as printed SQL. Its columns come from the INSERT's column list, else from the
// catalog, else they stay unset, and `written_rows_mapping` then reports them as unknown.
InsertTarget insert_target_of(const sqlkit::Insert& insert, const TableCatalog& catalog, SqlDialect dialect) {
  InsertTarget target;
  target.sink = sqlkit::to_sql(insert.table);
  if (insert.alias) target.alias = insert.alias->value;
  target.by_name = insert.column_order == sqlkit::InsertColumnOrder::ByName;
  target.dialect = dialect;
  if (!insert.columns.empty()) {
    target.columns.emplace();
    // Spelled as SQL writes them, a quoted name (in any quotes) in double quotes.
    for (const sqlkit::Ident& column : insert.columns)
      target.columns->push_back(sqlkit::to_sql(sqlkit::Ident{
          column.value, column.quote == sqlkit::QuoteStyle::None ? column.quote : sqlkit::QuoteStyle::Double}));
  } else if (const std::vector<std::string>* columns = catalog.columns(target.sink)) {
    target.columns = *columns;
  }
  // The INSERT's own WITH and the source query's WITH clauses feed one map, so `reads` expands
  // names from either.
  add_cte_tables(target.cte_tables, insert.with);
  TableKeySet reads;
  if (insert.source) {
    add_query_cte_tables(target.cte_tables, *insert.source);
    reads = query_read_tables(*insert.source);
  }
  target.reads = with_cte_tables(std::move(reads), target.cte_tables);
  return target;
}

// Follows the left operand of each set operation and each nested query down to the first leaf,
// whose width sets the row's width. Example: (SELECT a, b) UNION (SELECT c, d) gives 2. A nested
// query without a query gives none.
std::optional<std::size_t> written_row_width(const sqlkit::Query& source, const TableCatalog& catalog,
                                             SqlDialect dialect) {
  const sqlkit::SetExpr* body = &*source.body;
  while (true) {
    if (const auto* operation = body->get_if<sqlkit::SetOperation>()) {
      body = &*operation->left;
    } else if (const auto* nested = body->get_if<sqlkit::NestedQuery>()) {
      if (!nested->query) return std::nullopt;
      body = &*nested->query->body;
    } else {
      break;
    }
  }
  // Items that may stand for several columns (such as wildcards) leave the width unknown until
  // they are expanded.
  auto several = [dialect](const sqlkit::SelectItem& item) { return is_multi_column_item(item, dialect); };
  if (const auto* select = body->get_if<sqlkit::Select>()) {
    if (std::ranges::none_of(select->projection, several)) return select->projection.size();
    // The wildcards are expanded on a copy using the catalog. If expansion fails, or some item
    // still spans several columns, the width is unknown.
    sqlkit::Select expanded = *select;
    if (!expand_wildcards(expanded, catalog) || std::ranges::any_of(expanded.projection, several)) return std::nullopt;
    return expanded.projection.size();
  }
  // A VALUES body takes the width of its first row; with no rows the width is unknown.
  if (const auto* values = body->get_if<sqlkit::Values>())
    return values->rows.empty() ? std::nullopt : std::optional(values->rows.front().size());
  if (const auto* table = body->get_if<sqlkit::TableQuery>())
    if (const std::vector<std::string>* columns = catalog.columns(sqlkit::to_sql(table->name)))
      return columns->size();
  return std::nullopt;
}

// A policy that names `_OUTPUT_` always checks the written rows. Otherwise its sink must be this
// target and its constraint must name the sink or the sink alias.
bool checks_written_rows(const CompiledPolicy& compiled, const InsertTarget& target) {
  if (compiled.names_output) return true;
  const PolicyIr& policy = compiled.policy;
  if (!policy.sink || TableKey(*policy.sink) != TableKey(target.sink)) return false;
  // Without a parsed constraint there is no telling what it reads.
  if (!compiled.compiled) return true;
  bool names_target = false;
  walk_exprs_pruned(compiled.compiled->expr, [&](const sqlkit::Expr& e) {
    // What a subquery of the constraint reads is not looked into: it is taken to read the written rows.
    if (subquery_of(e)) names_target = true;
    const auto* compound = e.get_if<sqlkit::CompoundIdentifier>();
    if (auto column = compound ? QualifiedColumn::from_compound_identifier(compound->parts) : std::nullopt)
      names_target = names_target || qualifier_is(*column, target.sink) ||
                     (policy.sink_alias && qualifier_is(*column, *policy.sink_alias));
    // Stops descending once the target is named, and never enters a compound identifier.
    return !names_target && !compound;
  });
  return names_target;
}

// Keeps the candidate policies that are live, check the written rows and apply to what the INSERT
// reads. ForcedFalse ones are kept and flagged.
std::vector<ApplicablePolicy> written_rows_policies(const PolicyStore& store, const InsertTarget& target) {
  const TableKey sink(target.sink);
  std::vector<ApplicablePolicy> policies;
  for (std::size_t id : store.candidate_scope_lookup(target.reads, sink, false).iter()) {
    const CompiledPolicy* compiled = store.live_policy(id);
    if (!compiled || !checks_written_rows(*compiled, target)) continue;
    PolicyApplicability outcome = compiled_policy_applicability(*compiled, target.reads, sink, false);
    if (outcome == PolicyApplicability::NotApplicable) continue;
    policies.push_back({&compiled->policy, id, outcome == PolicyApplicability::ForcedFalse});
  }
  // Sorted by id so the filters come out in a fixed order.
  std::ranges::sort(policies, {}, &ApplicablePolicy::policy_id);
  return policies;
}

TableKeySet written_rows_tables(const InsertTarget& target, const sqlkit::Select& select) {
  return with_cte_tables(select_read_tables(select), target.cte_tables);
}

// With known target columns, the items map onto them by position or by name. Without a column
// list, BY NAME lets the items' own names serve, unless some item may fill several columns.
OutputColumnMapping written_rows_mapping(const InsertTarget& target, const sqlkit::Select& select) {
  if (target.columns) return target_output_mapping(*target.columns, target.by_name, select, target.dialect);
  // BY NAME, the items name the columns they fill, unless a wildcard fills some.
  if (target.by_name && std::ranges::none_of(select.projection, [&](const sqlkit::SelectItem& item) {
        return is_multi_column_item(item, target.dialect);
      }))
    return target_output_mapping({}, true, select, target.dialect);
  // Otherwise the mapping only carries the reason in `unknown`.
  OutputColumnMapping unknown;
  unknown.complete = true;
  unknown.unknown = fmt::format("the columns INSERT INTO {} writes are not known: it names none and the catalog does "
                                "not list those of {}",
                                target.sink, target.sink);
  return unknown;
}

ScopePolicies resolve_select_scope_policies(const PolicyStore& store, const sqlkit::Select& select,
                                            const TableKeySet& tables, const std::optional<std::string>& sink,
                                            const RewriteContext& context, const PolicyIdSet& pushed_down,
                                            const PolicyIdSet& exists_handled) {
  // Outside an INSERT, written rows play no part in resolving the scope.
  if (!context.insert_target)
    return resolve_scope_policies(store, tables, sink, context.cross_source_fallback, pushed_down, exists_handled,
                                  {context.dialect, context.catalog});
  const InsertTarget& target = *context.insert_target;
  TableKeySet written_from;
  // The set of tables the rows are written from is only computed, and only handed on, when this
  // SELECT produces the written rows.
  if (context.writes_rows) written_from = written_rows_tables(target, select);
  auto checks = [&](const CompiledPolicy& policy) { return checks_written_rows(policy, target); };
  WrittenRowsView written{checks, context.writes_rows ? &written_from : nullptr};
  return resolve_scope_policies(store, tables, sink, context.cross_source_fallback, pushed_down, exists_handled,
                                {context.dialect, context.catalog}, &written);
}

std::expected<sqlkit::Expr, RewriteError> build_written_rows_filter(const PolicyStore& store, RewriteStatsCell* stats,
                                                                    const ApplicablePolicy& entry,
                                                                    const RewriteContext& context,
                                                                    std::span<const TableOccurrence> occurrences,
                                                                    bool aggregate_scope) {
  // A ForcedFalse policy rejects every row, so its filter is the literal FALSE.
  if (entry.forced_false) return sqlkit::Expr(sqlkit::BoolLit{false});
  const PolicyIr& policy = *entry.policy;
  const InsertTarget& target = *context.insert_target;
  ConstraintExprCtx source{store, entry.policy_id, stats};
  auto constraint = source.expr(policy.constraint);
  if (!constraint) return constraint;
  const InsertOutputPolicyPlan* plan = context.insert_output_plan.get();
  // The plan covers a policy only by id together with the constraint text it was planned for.
  const bool planned = plan && plan->covers(entry.policy_id, policy.constraint);

  // What the check reads must be there where the rows are produced.
  auto named = replace_source_alias_qualifiers(std::move(*constraint), policy.source_aliases);
  if (!named) return named;
  sqlkit::Expr read = std::move(*named);
  // The aggregates are swapped for hidden columns before the unread check, so that those bare
  // names are not taken for source columns.
  if (planned) read = replace_aggregate_expr_recursive(std::move(read), *plan);
  // A table counts as read directly when the producing scope has at least one occurrence of it.
  auto unread = unread_table(
      read, policy, target, context.output_mapping,
      [&](const TableKey& key) { return !occurrences_of(occurrences, key).empty(); }, planned ? plan : nullptr);
  if (unread)
    return refuse_statement(fmt::format(
        "the policy {} checks the rows INSERT INTO {} writes and reads {}, which the SELECT producing them does "
        "not read directly",
        policy.constraint, target.sink, *unread));

  std::expected<sqlkit::Expr, RewriteError> filter;
  if (planned) {
    // Each table the scope reads maps to the name it is read as, which the planned filter uses to
    // resolve source columns.
    AliasByBase aliases;
    for (const TableOccurrence& occurrence : occurrences)
      aliases.insert(std::string_view(occurrence.key.as_str()), read_as(occurrence));
    filter = build_insert_body_policy_filter(store, entry.policy_id, policy, false, context, aliases, *plan);
    // In a scope that does not aggregate, an aggregate still left in the filter cannot be computed
    // there, so the statement is refused.
    if (filter && !aggregate_scope && context.registry->expr_contains_aggregate(*filter))
      return refuse_statement(fmt::format(
          "the policy {} checks the rows INSERT INTO {} writes with an aggregate that {} does not compute",
          policy.constraint, target.sink, plan->aggregation_cte));
  } else {
    filter = build_tvr_filter_expr(policy, false, context, occurrences, aggregate_scope, source);
  }
  // Window functions are refused in both branches, whichever way the filter was built.
  if (filter && expr_contains_window_call(*filter))
    return refuse_statement(fmt::format("the policy {} would check the value of a window function in INSERT INTO {}",
                                        policy.constraint, target.sink));
  return filter;
}

std::expected<sqlkit::Select, RewriteError> values_as_select(sqlkit::Values values, const InsertTarget& target,
                                                            NameAllocator& names) {
  // The name of a check for the refusal messages: the first of `target.checks`, or the sink when
  // there is none.
  const std::string& check = target.checks.empty() ? target.sink : target.checks.front();
  const bool column_list = target.dialect != SqlDialect::Sqlite;
  if (target.dialect == SqlDialect::ClickHouse)
    return refuse_statement(
        fmt::format("INSERT INTO {} ... VALUES cannot be checked against the policy {} in this dialect", target.sink,
                    check));
  // Refused when there are no rows, when the first row is empty, or when any row uses DEFAULT. Its
  // width also comes from the first row.
  if (values.rows.empty() || values.rows.front().empty() || has_default_value(values))
    return refuse_statement(fmt::format(
        "INSERT INTO {} ... VALUES with DEFAULT cannot be checked against the policy {}", target.sink, check));

  const std::size_t width = values.rows.front().size();
  sqlkit::TableAlias alias{alias_ident(names.unused(VALUES_ALIAS)), {}};
  sqlkit::Select select;
  // Example: VALUES (1,'a') into t(id, name), outside SQLite, becomes SELECT A.column1 AS id,
  // A.column2 AS name FROM (VALUES ...) AS A(column1, column2), where A is the allocated alias.
  for (std::size_t k = 1; k <= width; ++k) {
    // SQLite names the columns of VALUES column1, column2, ...: the list gives them those names elsewhere.
    sqlkit::Ident column = alias_ident(fmt::format("column{}", k));
    sqlkit::Expr value(sqlkit::CompoundIdentifier{{alias.name, column}});
    if (column_list) alias.columns.push_back(std::move(column));
    // Each column goes by the name of the target column it fills, as a user function resolving a row sees it.
    if (target.columns && !target.by_name && k <= target.columns->size())
      select.projection.emplace_back(
          sqlkit::ExprWithAlias{std::move(value), sql::written_ident((*target.columns)[k - 1])});
    else
      select.projection.emplace_back(sqlkit::UnnamedExpr{std::move(value)});
  }
  sqlkit::Query rows;
  rows.body = sqlkit::SetExpr(std::move(values));
  select.from.push_back(
      sqlkit::TableWithJoins{sqlkit::TableFactor(sqlkit::Derived{false, std::move(rows), std::move(alias)}), {}});
  return select;
}

std::expected<void, RewriteError> check_on_conflict_update(const PolicyStore& store, RewriteStatsCell* stats,
                                                           const AggregateRegistry& registry, sqlkit::Insert& insert,
                                                           const InsertTarget& target,
                                                           const std::vector<ApplicablePolicy>& policies) {
  // Only an ON CONFLICT DO UPDATE is checked, and only when some policy applies; otherwise nothing
  // changes.
  auto* update = insert.on_conflict ? std::get_if<sqlkit::OnConflictDoUpdate>(&insert.on_conflict->action) : nullptr;
  if (!update || policies.empty()) return {};
  if (std::ranges::any_of(update->assignments, [](const sqlkit::Assignment& a) { return a.tuple; }))
    return refuse_statement("tuple assignment in ON CONFLICT DO UPDATE that policies check is not supported yet");
  // A fresh context for the updated row: the dialect and sink come from the target, and there is
  // no insert target or output plan.
  RewriteContext context;
  context.registry = &registry;
  context.dialect = target.dialect;
  context.sink_table = target.sink;
  // The columns it does not assign keep what the conflicting row holds.
  context.output_mapping = assigned_row_mapping(
      update->assignments, insert.alias ? std::vector{*insert.alias} : insert.table.parts,
      target.columns ? &*target.columns : nullptr);
  AliasByBase aliases;
  // When the INSERT has an alias, the sink's columns are rewritten to that alias.
  if (target.alias) aliases = AliasByBase::single(target.sink, *target.alias);

  for (const ApplicablePolicy& entry : policies) {
    const PolicyIr& policy = *entry.policy;
    const bool kill = resolves_by_kill(policy.on_fail);
    // Only a Remove resolution or a kill-type resolution can be expressed as a condition on the
    // update.
    if (policy.on_fail.kind() != Resolution::Kind::Remove && !kill)
      return refuse_statement(fmt::format("{} resolution of the policy {} on ON CONFLICT DO UPDATE is not supported yet",
                                          policy.on_fail.as_label(), policy.constraint));
    sqlkit::Expr filter = sqlkit::BoolLit{false};
    if (!entry.forced_false) {
      auto constraint = ConstraintExprCtx{store, entry.policy_id, stats}.expr(policy.constraint);
      if (!constraint) return std::unexpected(std::move(constraint.error()));
      auto named = replace_source_alias_qualifiers(*constraint, policy.source_aliases);
      if (!named) return std::unexpected(std::move(named.error()));
      // The update reads only the conflicting row, so every table other than the written row
      // counts as unread and is refused.
      if (auto unread =
              unread_table(*named, policy, target, context.output_mapping, [](const TableKey&) { return false; }))
        return refuse_statement(fmt::format(
            "the policy {} checks the row ON CONFLICT DO UPDATE writes into {} and reads {}, which the update does "
            "not read",
            policy.constraint, target.sink, *unread));
      auto resolved = resolve_policy_names(std::move(*constraint), policy, context);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      // An aggregate has no group to range over in a single updated row.
      if (registry.expr_contains_aggregate(*resolved))
        return refuse_statement(fmt::format(
            "the aggregate policy {} cannot check the row ON CONFLICT DO UPDATE writes", policy.constraint));
      // Columns the catalog does not list stay as the conflicting row holds them, under the INSERT's alias.
      if (auto error = rewrite_column_qualifiers(*resolved, aliases, context))
        return std::unexpected(std::move(*error));
      auto lowered = sql::lower_policy_expr(std::move(*resolved), target.dialect, registry);
      if (!lowered) return std::unexpected(std::move(lowered.error()));
      filter = std::move(*lowered);
    }
    // A kill-type resolution wraps the filter in the kill form before it joins the WHERE.
    if (kill) filter = sql::lumaret_kill_pass_filter(std::move(filter));
    // Each policy's filter is joined by AND onto the WHERE of DO UPDATE, after any condition the
    // statement already had. A conflicting row the filter rejects is left without its update.
    update->selection = update->selection ? and_expr(std::move(*update->selection), std::move(filter)) : std::move(filter);
  }
  return {};
}

}  // namespace lumaret::rewriter
