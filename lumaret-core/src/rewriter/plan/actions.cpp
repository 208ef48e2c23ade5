#include "rewriter/plan/actions.hpp"

#include <algorithm>
#include <span>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query_analysis.hpp"
#include "rewriter/aggregates.hpp"
#include "rewriter/answer_rows.hpp"
#include "rewriter/existence_resolution.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/insert_target.hpp"
#include "rewriter/kept_groups.hpp"
#include "rewriter/plan/occurrences.hpp"
#include "rewriter/policy_filters.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/derived_propagation.hpp"
#include "rewriter/dimension_reads.hpp"
#include "rewriter/dimensions.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/row_resolution.hpp"
#include "rewriter/ui_resolution.hpp"
#include "rewriter/scan_aggregates.hpp"
#include "rewriter/statement_ctes.hpp"
#include "rewriter/subquery_reads.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "sql/render.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

bool is_kill(const PolicyResolutionAction& action) {
  return action.kind == PolicyResolutionAction::Kind::Udf && ascii_iequals(action.function, KILL_FUNCTION);
}

PolicyResolutionAction policy_resolution_action(const PolicyIr& policy, std::size_t policy_id, sqlkit::Expr filter) {
  PolicyResolutionAction action;
  action.named = &policy;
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
      action.spec = UiResolutionSpec{policy.constraint, policy.description, policy.sink, policy_id};
      break;
  }
  return action;
}

namespace {

void add_qualify(sqlkit::Select& select, sqlkit::Expr predicate) {
  select.qualify = select.qualify ? and_expr(std::move(*select.qualify), std::move(predicate)) : std::move(predicate);
}

// The check of an action whose filter aggregates, in a block that shows aggregates over windows: its row
// part checks the rows before anything is computed (WHERE); its group part checks each group or, in a
// block that does not group, each row that shows its own values as a group of one; and over each window,
// the rows (or groups) that window's values are computed from. A REMOVE action's checks go into HAVING and
// QUALIFY, after the windows are computed (none is returned); a KILL action's group checks into HAVING; the
// other checks of a KILL or UDF action are its pass condition, which its wrap computes with the windows.
// Without a group the block's windows must all be aggregates, which then see every row.
std::expected<std::optional<sqlkit::Expr>, RewriteError> windowed_checks(sqlkit::Select& select,
                                                                         const PolicyResolutionAction& action,
                                                                         const std::vector<sqlkit::WindowType>& windows,
                                                                         bool grouped,
                                                                         const RewriteContext& context) {
  const AggregateRegistry& registry = *context.registry;
  if (action.kind != PolicyResolutionAction::Kind::Filter && action.kind != PolicyResolutionAction::Kind::Udf)
    return refuse_statement(fmt::format(
        "an aggregating policy of this resolution in a SELECT with window aggregates is not supported yet: {}",
        action.concerns()));
  if (!grouped && select_has_other_window_calls(select, registry))
    return refuse_statement(fmt::format(
        "an aggregating policy in a SELECT with window aggregates and other window functions is not supported yet: {}",
        action.concerns()));
  auto parts = split_grouped_filter(action.filter, registry);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // QUALIFY filters the rows after their windows are computed (written as a derived table where the
  // dialect has no such clause: `qualify_as_filter`).
  const bool remove = action.kind == PolicyResolutionAction::Kind::Filter;
  // A KILL action's checks all join its pass condition, which its wrap checks over every row (or group) the
  // block computes, before QUALIFY drops any: its rows by their group, as an aggregate.
  std::vector<sqlkit::Expr> kill_checks;
  if (parts->rows) {
    if (remove) add_filter(select, std::move(*parts->rows), false);
    else if (is_kill(action)) kill_checks.push_back(grouped ? every_group_row_passes(std::move(*parts->rows))
                                                            : std::move(*parts->rows));
    else
      return refuse_statement(fmt::format(
          "a UDF policy with a row part in a SELECT with window aggregates is not supported yet: {}", action.concerns()));
  }
  if (!parts->groups) return sql::and_exprs(std::move(kill_checks));

  std::vector<sqlkit::Expr> group_checks;
  std::vector<sqlkit::Expr> window_checks;
  if (grouped) {
    group_checks.push_back(*parts->groups);
  } else if (!select_items_read_only_partitions(select, windows)) {
    // A row that shows its own values is a group of one.
    auto row = row_level_form(*parts->groups, context, {});
    if (!row) return std::unexpected(std::move(row.error()));
    if (registry.expr_contains_aggregate(*row))
      return refuse_statement(fmt::format("policy condition {} has no form that a single row can be checked by: {}",
                                          sql::render_expr(*row), action.concerns()));
    window_checks.push_back(std::move(*row));
  }
  for (const sqlkit::WindowType& window : windows) {
    auto check = windowed_check(*parts->groups, window, grouped, registry);
    if (!check) return std::unexpected(std::move(check.error()));
    window_checks.push_back(std::move(*check));
  }
  if (remove) {
    if (auto group = sql::and_exprs(std::move(group_checks))) add_filter(select, std::move(*group), true);
    if (auto post = sql::and_exprs(std::move(window_checks))) add_qualify(select, std::move(*post));
    return std::nullopt;
  }
  if (auto group = sql::and_exprs(std::move(group_checks))) window_checks.insert(window_checks.begin(), std::move(*group));
  for (sqlkit::Expr& check : window_checks) kill_checks.push_back(std::move(check));
  return sql::and_exprs(std::move(kill_checks));
}

// Whether a CTE in reach of the block has the name `key`.
bool names_cte_in_reach(const TableKey& key, const RewriteContext& context) {
  return std::ranges::any_of(context.cte_reads, [&](const auto& reads) { return reads->contains(key.as_str()); }) ||
         std::ranges::any_of(context.cte_scopes, [&](const auto& scope) { return scope->find(key.as_str()) != nullptr; });
}

// The FROM items of the block that are tables the catalog lists (each alone in its FROM item), and whether
// the block reads each one's rows as stored: no policy names the table and no CTE in reach has its name.
std::vector<ListedRelation> listed_relations(const PolicyStore& store, const TableCatalog& catalog,
                                             const RewriteContext& context, std::span<const TableOccurrence> occurrences) {
  std::vector<ListedRelation> listed;
  for (const TableOccurrence& occurrence : occurrences) {
    if (occurrence.in_nested_join || occurrence.path.positions != std::vector<std::size_t>{0}) continue;
    const std::vector<std::string>* columns = catalog.columns(occurrence.name);
    if (!columns) continue;
    const bool as_stored = !store.names_table(occurrence.key) &&
                           store.policies_naming_table(occurrence.own_name).empty() &&
                           !names_cte_in_reach(occurrence.key, context);
    listed.push_back(ListedRelation{occurrence.path.from_index, columns, as_stored});
  }
  return listed;
}

// The occurrences of a UDF policy's table in an aggregating block, each with the policy's condition on its
// rows, the table's columns, which the function receives, and the checks of the table's other policies.
// Refused where the function's result could stand in for a row that another policy judges on the table's
// rows together with other tables' (a policy over several tables), or that a second UDF policy resolves.
std::expected<std::vector<PolicyResolutionAction::SourceRows>, RewriteError> source_rows_of(
    const PolicyStore& store, RewriteStatsCell* stats, const ApplicablePolicy& entry,
    const std::vector<ApplicablePolicy>& applicable, const TableCatalog& catalog, const RewriteContext& context,
    std::span<const TableOccurrence> occurrences) {
  const PolicyIr& policy = *entry.policy;
  auto refused = [&](std::string_view why) {
    return refuse_statement(fmt::format("UDF resolution of a grouped or windowed SELECT with {} is not supported yet: {}",
                                        why, policy_named(policy)));
  };
  if (policy.sources.size() != 1) return refused("a row-level condition over several tables");
  const TableKey key(policy.sources.front());
  TableKeySet read;
  for (const TableOccurrence& occurrence : occurrences) read.insert(occurrence.key);
  for (std::size_t id : store.candidate_scope_lookup(read, std::nullopt, false).iter()) {
    const CompiledPolicy* other = store.live_policy(id);
    if (other && other->source_keys.size() > 1 && std::ranges::count(other->source_keys, key) > 0)
      return refused("a policy over several tables on the same table");
  }

  const std::vector<ListedRelation> listed = listed_relations(store, catalog, context, occurrences);
  std::vector<ListedRelation> enclosing_listed;
  std::vector<ListedQuery> enclosing_queries;
  if (context.enclosing_select && context.expression_query) {
    enclosing_listed =
        listed_relations(store, catalog, context, select_table_occurrences(*context.enclosing_select));
    // The CTEs in reach of this block hold those in reach of the enclosing WHERE's subqueries and of the block's
    // reads of its tables, where a copy of a condition of theirs stands.
    if (const std::optional<sqlkit::Expr>& where = context.enclosing_select->selection)
      sql::walk_exprs(*where, [&](const sqlkit::Expr& e) {
        const sqlkit::Query* query = subquery_of(e);
        if (const auto* body = query ? query->body->get_if<sqlkit::Select>() : nullptr)
          enclosing_queries.push_back(
              ListedQuery{query, listed_relations(store, catalog, context, select_table_occurrences(*body))});
        return true;
      });
  }
  std::vector<PolicyResolutionAction::SourceRows> rows;
  for (const TableOccurrence* occurrence : occurrences_of(occurrences, key)) {
    const std::vector<std::string>* columns = catalog.columns(occurrence->name);
    if (!columns || columns->empty())
      return refuse_statement(fmt::format(
          "UDF resolution of a grouped or windowed SELECT hands the function the rows of {}, whose columns the catalog "
          "does not list: {}",
          occurrence->name, policy_named(policy)));
    ConstraintExprCtx source{store, entry.policy_id, stats};
    auto filter = build_tvr_filter_expr(policy, entry.forced_false, context, std::span(occurrence, 1), false, source);
    if (!filter) return std::unexpected(std::move(filter.error()));
    PolicyResolutionAction::SourceRows entry_rows{occurrence->path, std::move(*filter), *columns, {}, listed,
                                                  enclosing_listed, enclosing_queries};

    for (std::size_t id : store.join_pushdown_candidates(key)) {
      const CompiledPolicy* remove = store.live_policy(id);
      if (!remove || context.derived_policy_ids.contains(id)) continue;
      auto check = join_pushdown_expr(remove->policy, ConstraintExprCtx{store, id, stats}, occurrence->name,
                                      read_as(*occurrence), context);
      if (!check) return std::unexpected(std::move(check.error()));
      // An aggregate condition judges the groups, as the SELECT returns them.
      if (!context.registry->expr_contains_aggregate(*check)) entry_rows.checks.push_back(std::move(*check));
    }
    for (const ApplicablePolicy& other : applicable) {
      const PolicyIr& other_policy = *other.policy;
      if (other.policy_id == entry.policy_id || other_policy.sources.size() != 1 ||
          TableKey(other_policy.sources.front()) != key || context.derived_policy_ids.contains(other.policy_id))
        continue;
      const Resolution::Kind kind = other_policy.on_fail.kind();
      if (kind != Resolution::Kind::Kill && kind != Resolution::Kind::Udf) continue;
      ConstraintExprCtx other_source{store, other.policy_id, stats};
      auto check =
          build_tvr_filter_expr(other_policy, other.forced_false, context, std::span(occurrence, 1), false, other_source);
      if (!check) return std::unexpected(std::move(check.error()));
      if (context.registry->expr_contains_aggregate(*check)) continue;
      if (kind == Resolution::Kind::Kill || ascii_iequals(other_policy.on_fail.function_name(), KILL_FUNCTION))
        entry_rows.checks.push_back(sql::lumaret_kill_pass_filter(std::move(*check)));
      else
        return refused("two UDF policies on the same table");
    }
    rows.push_back(std::move(entry_rows));
  }
  return rows;
}

// Whether a name of the query names the identifier `name` (quoted names exactly, others ignoring ASCII case).
bool same_name(const sqlkit::Ident& written, const sqlkit::Ident& name) {
  if (written.quote != sqlkit::QuoteStyle::None || name.quote != sqlkit::QuoteStyle::None)
    return written.value == name.value;
  return ascii_iequals(written.value, name.value);
}

// The conjuncts of the block's WHERE that read only the table read as `alias` (its `columns`, qualified by
// it, or bare where the block reads that table alone) and hold no subquery.
std::vector<sqlkit::Expr> own_conjuncts(const sqlkit::Select& select, const sqlkit::Ident& alias,
                                        const std::vector<std::string>& columns) {
  std::vector<sqlkit::Expr> own;
  if (!select.selection) return own;
  const bool alone = select.from.size() == 1 && select.from.front().joins.empty();
  auto is_column = [&](const sqlkit::Ident& name) {
    return std::ranges::any_of(columns, [&](const std::string& column) { return ascii_iequals(column, name.value); });
  };
  for (sqlkit::Expr& conjunct : flatten_and(*select.selection)) {
    if (contains_subquery(conjunct)) continue;
    bool reads = false;
    bool only = true;
    walk_exprs_pruned(conjunct, [&](const sqlkit::Expr& e) {
      if (const auto* bare = e.get_if<sqlkit::Ident>()) {
        reads = true;
        only = only && alone && is_column(*bare);
        return false;
      }
      if (const auto* qualified = e.get_if<sqlkit::CompoundIdentifier>()) {
        reads = true;
        only = only && qualified->parts.size() == 2 && same_name(qualified->parts.front(), alias) &&
               is_column(qualified->parts.back());
        return false;
      }
      return true;
    });
    // A test that an outer join's NULL-filled row passes (o.id IS NULL) is no condition on the table's rows.
    if (reads && only && decides_on_own_values(select, conjunct)) own.push_back(std::move(conjunct));
  }
  return own;
}

// Whether a condition of a table's rows reads another relation: a subquery or a dimension's row.
bool reads_other_relations(const sqlkit::Expr& condition) {
  return contains_subquery(condition) ||
         !sql::walk_exprs(condition, [](const sqlkit::Expr& e) { return !is_dimension_read(e); });
}

// On PostgreSQL, the body of an EXISTS resolved once for the statement (`resolve_existence_rows`), its wrap's
// CTEs at the head of the statement; none where that form does not serve.
std::expected<std::optional<sqlkit::Select>, RewriteError> existence_rows_at_statement_head(
    const sqlkit::Select& select, const PolicyResolutionAction& action, const RewriteContext& context) {
  if (!context.exists_query || !context.statement_level_resolutions || !context.catalog ||
      !context.dialect.charges_subquery_ctes_per_evaluation() || context.exists_query->body->get_if<sqlkit::Select>() != &select)
    return std::nullopt;
  // The CTEs go to the head of the statement, where a name reads the table even if a CTE has it here.
  const std::vector<TableOccurrence> occurrences = select_table_occurrences(select);
  if (occurrences.size() != 1 || names_cte_in_reach(occurrences.front().key, context)) return std::nullopt;
  const std::vector<std::string>* columns = context.catalog->columns(occurrences.front().name);
  if (!columns) return std::nullopt;
  auto resolved = resolve_existence_rows(*context.exists_query, select, action.filter, action.function, *columns,
                                         *context.names, context.dialect);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (!*resolved) return std::nullopt;
  context.statement_level_resolutions->insert((*resolved)->wrap_alias);
  return std::move((*resolved)->select);
}

}  // namespace

std::expected<void, RewriteError> apply_source_row_resolution(sqlkit::Select& select,
                                                              const PolicyResolutionAction& action,
                                                              const RewriteContext& context) {
  const SqlDialect dialect = context.dialect;
  NameAllocator& names = *context.names;
  for (const PolicyResolutionAction::SourceRows& rows : action.source_rows) {
    // The table, or the derived table that an earlier resolution of its rows made of it.
    sqlkit::TableFactor* factor = factor_at(select, rows.path);
    std::optional<sqlkit::TableAlias> alias;
    if (auto* table = factor ? factor->get_if<sqlkit::Table>() : nullptr; table && !table->name.parts.empty())
      alias = table->alias ? *table->alias : sqlkit::TableAlias{table->name.parts.back(), {}};
    else if (auto* derived = factor ? factor->get_if<sqlkit::Derived>() : nullptr)
      alias = derived->alias;
    if (!alias || !alias->columns.empty())
      return refuse_statement(fmt::format(
          "UDF resolution of a grouped or windowed SELECT needs the policy's table read by its name: {}", action.concerns()));
    sqlkit::Select read;
    for (const std::string& column : rows.columns)
      read.projection.emplace_back(
          sqlkit::UnnamedExpr{sqlkit::CompoundIdentifier{{alias->name, sql::written_ident(column)}}});
    read.from.push_back(sqlkit::TableWithJoins{*factor, {}});
    const bool reads_table = factor->is<sqlkit::Table>();
    const bool reads_subquery = reads_other_relations(rows.filter) || std::ranges::any_of(rows.checks, reads_other_relations);
    // The block's own conditions on the table's rows come first: a row they drop reaches neither the checks
    // nor the function.
    std::vector<sqlkit::Expr> own_list = own_conjuncts(select, alias->name, rows.columns);
    if (reads_table)
      for (sqlkit::Expr& implied : implied_row_conditions(select, rows.path.from_index, rows.listed,
                                                          dialect.drives_semi_joins_from_either_side()))
        if (std::ranges::find(own_list, implied) == own_list.end()) own_list.push_back(std::move(implied));
    // Inside a subquery expression of a conjunct of a WHERE, the rows that conjunct's others keep decide.
    if (reads_table && dialect.drives_semi_joins_from_either_side() && context.enclosing_select &&
        context.expression_query && context.expression_query->body->get_if<sqlkit::Select>() == &select)
      for (sqlkit::Expr& implied : enclosing_row_conditions(select, rows.path.from_index, rows.listed,
                                                            *context.enclosing_select, *context.expression_query,
                                                            rows.enclosing_listed, rows.enclosing_queries))
        own_list.push_back(std::move(implied));
    std::vector<sqlkit::Expr> check_list;
    for (const sqlkit::Expr& check : rows.checks)
      if (std::ranges::find(own_list, check) == own_list.end()) check_list.push_back(check);
    std::optional<sqlkit::Expr> own = sql::and_exprs(std::move(own_list));
    std::optional<sqlkit::Expr> checks = sql::and_exprs(std::move(check_list));
    if (own && checks) read.selection = and_expr(*own, evaluated_where(*own, std::move(*checks), false));
    else read.selection = own ? std::move(own) : std::move(checks);
    auto resolved = wrap_select_with_tuple_resolution(std::move(read), rows.filter, action.function, names, dialect);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // A table's rows are the same in both arms of the wrap: reading them twice costs less than storing them.
    compute_wrapped_rows_where_read(*resolved, dialect);
    // Read by a table's name, with conditions on its own columns, the wrap reads nothing of the query around:
    // inside a subquery expression its CTEs can stand at the head of the statement.
    if (context.in_subquery_expression && context.statement_level_resolutions &&
        dialect.charges_subquery_ctes_per_evaluation() && reads_table && !reads_subquery)
      if (const std::optional<std::string> wrap = tuple_wrap_alias(*resolved))
        context.statement_level_resolutions->insert(*wrap);
    sqlkit::Derived derived;
    derived.subquery = sql::query_from_select(std::move(*resolved));
    derived.alias = std::move(*alias);
    *factor = std::move(derived);
  }
  return {};
}

namespace {

// The occurrences of the policy's sources among `scope` (whose positions per table `positions_by_key`
// holds), in scope order, without those at `pushed` paths.
std::vector<TableOccurrence> source_occurrences(
    const PolicyIr& policy, const absl::flat_hash_map<TableKey, absl::InlinedVector<std::size_t, 2>>& positions_by_key,
    std::span<const TableOccurrence> scope, std::span<const FactorPath> pushed) {
  std::vector<std::size_t> positions;
  for (const std::string& name : policy.sources)
    if (auto found = positions_by_key.find(TableKey(name)); found != positions_by_key.end())
      positions.insert(positions.end(), found->second.begin(), found->second.end());
  std::ranges::sort(positions);
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<TableOccurrence> out;
  out.reserve(positions.size());
  for (std::size_t n : positions)
    if (std::ranges::count(pushed, scope[n].path) == 0) out.push_back(scope[n]);
  return out;
}

// The join that reads the relation at `path` as the right side of a SEMI or ANTI join, whose columns the
// block does not see; null for any other relation.
const sqlkit::Join* hiding_join(const sqlkit::Select& select, const FactorPath& path) {
  if (path.from_index >= select.from.size() || path.positions.size() != 1 || path.positions.front() == 0)
    return nullptr;
  const std::vector<sqlkit::Join>& joins = select.from[path.from_index].joins;
  if (path.positions.front() > joins.size()) return nullptr;
  const sqlkit::Join& join = joins[path.positions.front() - 1];
  using Kind = sqlkit::JoinKind;
  const bool hides = join.kind == Kind::Semi || join.kind == Kind::Anti || join.kind == Kind::LeftSemi ||
                     join.kind == Kind::LeftAnti;
  return hides ? &join : nullptr;
}

// The outer join whose ON condition decides whether the relation at `path` has a row, where a LEFT JOIN
// reads it (or it is the first relation of a RIGHT JOIN) and no later join of its FROM item fills it with
// NULLs again; null for any other relation.
const sqlkit::Join* filling_join(const sqlkit::Select& select, const FactorPath& path) {
  using Kind = sqlkit::JoinKind;
  if (path.from_index >= select.from.size() || path.positions.size() != 1) return nullptr;
  const std::vector<sqlkit::Join>& joins = select.from[path.from_index].joins;
  const std::size_t position = path.positions.front();
  if (joins.empty() || position > joins.size()) return nullptr;
  const std::size_t at = position == 0 ? 0 : position - 1;
  const sqlkit::Join& join = joins[at];
  if (join.kind != (position == 0 ? Kind::Right : Kind::Left) || join.strictness != sqlkit::JoinStrictness::None ||
      !std::holds_alternative<sqlkit::JoinOn>(join.constraint))
    return nullptr;
  const bool filled_again = std::any_of(joins.begin() + static_cast<std::ptrdiff_t>(at) + 1, joins.end(),
                                        [](const sqlkit::Join& later) {
                                          return later.kind == Kind::Right || later.kind == Kind::Full;
                                        });
  return filled_again ? nullptr : &join;
}

// Whether an outer join may fill the relation at `path` with NULLs: a LEFT or FULL join that reads it, a RIGHT
// or FULL join after it in its FROM item; any relation inside parentheses.
bool may_be_filled(const sqlkit::Select& select, const FactorPath& path) {
  using Kind = sqlkit::JoinKind;
  if (path.from_index >= select.from.size()) return false;
  if (path.positions.size() != 1) return true;
  const std::vector<sqlkit::Join>& joins = select.from[path.from_index].joins;
  const std::size_t position = path.positions.front();
  for (std::size_t k = 0; k < joins.size(); ++k) {
    const Kind kind = joins[k].kind;
    if ((k + 1 == position && (kind == Kind::Left || kind == Kind::Full)) ||
        (position <= k && (kind == Kind::Right || kind == Kind::Full)))
      return true;
  }
  return false;
}

// The name a relation's columns are read by (its alias, else a table's last name part), lower-cased.
std::optional<std::string> reference_name(const sqlkit::TableFactor& factor) {
  if (const auto* table = factor.get_if<sqlkit::Table>())
    return ascii_lower(table->alias ? table->alias->name.value : table->name.parts.back().value);
  return std::visit(
      [](const auto& relation) -> std::optional<std::string> {
        if constexpr (requires { relation.alias->name.value; })
          if (relation.alias) return ascii_lower(relation.alias->name.value);
        return std::nullopt;
      },
      static_cast<const sqlkit::TableFactor::variant&>(factor));
}

// Whether `e` reads a column of a relation joined after the one at `position` of `item` (which an ON
// condition at that position cannot see).
bool reads_later_relation(const sqlkit::Expr& e, const sqlkit::TableWithJoins& item, std::size_t position) {
  absl::flat_hash_set<std::string> later;
  for (std::size_t k = position; k < item.joins.size(); ++k)
    if (auto name = reference_name(item.joins[k].relation)) later.insert(std::move(*name));
  for (std::size_t k = 0; k <= position; ++k)
    if (auto name = reference_name(k == 0 ? item.relation : item.joins[k - 1].relation)) later.erase(*name);
  return !later.empty() && !sql::walk_exprs(e, [&](const sqlkit::Expr& node) {
    const auto* column = node.get_if<sqlkit::CompoundIdentifier>();
    return !column || column->parts.size() < 2 || !later.contains(ascii_lower(column->parts.front().value));
  });
}

// A UI predicate on single rows of a table that an outer join fills with NULLs goes where a REMOVE policy's
// filter goes, into the ON condition of that join: a row the person refuses leaves its partner row NULL-filled,
// as the row's absence would, instead of dropping it. Refused where there is no such one condition. The person
// is not asked where the conjuncts of the WHERE that decide on the row's own values reject it: they reject
// the partner row, joined or filled, alike (CASE WHEN (those) IS NOT TRUE THEN true ELSE predicate END).
std::expected<void, RewriteError> put_ui_in_filling_join(const sqlkit::Select& select, const PolicyIr& policy,
                                                         std::span<const TableOccurrence> sources,
                                                         PolicyResolutionAction& action) {
  if (std::ranges::none_of(sources, [&](const TableOccurrence& o) { return may_be_filled(select, o.path); })) return {};
  const FactorPath& path = sources.front().path;
  if (policy.sources.size() != 1 || sources.size() != 1 || select.from.size() != 1 || !filling_join(select, path) ||
      reads_later_relation(action.filter, select.from.front(), std::max<std::size_t>(path.positions.front(), 1)))
    return refuse_statement(fmt::format(
        "a UI policy on a table that an outer join fills with NULLs is supported only for one table on the joined "
        "side of a LEFT JOIN (the first side of a RIGHT JOIN) with an ON condition, in a SELECT of one FROM item "
        "whose values the person is handed that condition can read: a row the person refuses is removed as a "
        "REMOVE policy removes it, in that condition: {}",
        policy_named(policy)));
  RowFilters filters = split_row_filters(select, conjunct_count(select.selection), action.filter);
  // A conjunct over a relation joined after this one cannot stand in its ON condition: the person is asked
  // about those rows too.
  const std::size_t position = std::max<std::size_t>(path.positions.front(), 1);
  std::erase_if(filters.copied, [&](const sqlkit::Expr& conjunct) {
    return reads_later_relation(conjunct, select.from.front(), position);
  });
  sqlkit::Expr predicate = std::move(action.filter);
  if (auto own = sql::and_exprs(std::move(filters.copied)))
    predicate = sql::case_when(sqlkit::IsCheck{sqlkit::Nested{std::move(*own)}, sqlkit::IsKind::True, true},
                               sqlkit::BoolLit{true}, std::move(predicate));
  action.join_checks.emplace_back(path, std::move(predicate));
  action.filter = sqlkit::BoolLit{true};
  return {};
}

}  // namespace

std::expected<std::vector<PolicyResolutionAction>, RewriteError> build_policy_resolution_actions(
    const PolicyStore& store, const TableCatalog& catalog, RewriteStatsCell* stats, const sqlkit::Select& select,
    const RewriteContext& context, bool aggregate_scope, std::vector<ApplicablePolicy> applicable,
    ScopePlanDiagnostics& diagnostics, const PushedOccurrences& pushed,
    const std::vector<TableOccurrence>* occurrences) {
  std::vector<PolicyResolutionAction> actions;
  std::string first_ui;  // the block's UI policy, once it has one
  std::vector<TableOccurrence> own_occurrences;
  if (!occurrences) own_occurrences = select_table_occurrences(select);
  const std::vector<TableOccurrence>& scope_occurrences = occurrences ? *occurrences : own_occurrences;
  // Per table, the positions of its occurrences, ascending: a policy's filter reads only those of its
  // sources, found without a walk over the whole scope per policy.
  absl::flat_hash_map<TableKey, absl::InlinedVector<std::size_t, 2>> positions_by_key;
  for (std::size_t n = 0; n < scope_occurrences.size(); ++n) positions_by_key[scope_occurrences[n].key].push_back(n);
  for (const ApplicablePolicy& applied : applicable) {
    ApplicablePolicy entry = applied;
    const PolicyIr& policy = *entry.policy;
    // The LIMIT wrapper resolves the other policies on the rows the limit picks.
    if (context.limit_inner_pass && policy.on_fail.kind() != Resolution::Kind::Remove) continue;
    if (context.plan_without_remove && policy.on_fail.kind() == Resolution::Kind::Remove) continue;
    ConstraintExprCtx source{store, entry.policy_id, stats};
    // A SELECT that aggregates this block's rows checks the policy's group part: the block checks the rest.
    std::optional<sqlkit::Expr> row_part;
    if (context.derived_policy_ids.contains(entry.policy_id)) {
      auto whole = source.expr(policy.constraint);
      if (!whole) return std::unexpected(std::move(whole.error()));
      auto parts = split_grouped_filter(std::move(*whole), *context.registry);
      if (!parts) return std::unexpected(std::move(parts.error()));
      if (!parts->rows) continue;
      row_part = std::move(parts->rows);
      source.part = &*row_part;
    }
    // The constraint reads its dimensions through lookups of its own; the scope is told how they join, and
    // a constraint that reads a dimension left unjoined fails on every row.
    if (const CompiledPolicy* compiled = store.live_policy(entry.policy_id)) {
      auto unjoined = policy_dimensions_left_unjoined(*compiled, catalog, diagnostics.warnings);
      if (!unjoined) return std::unexpected(std::move(unjoined.error()));
      entry.forced_false = entry.forced_false || *unjoined;
    }
    // The scope's occurrences, without those that a push-down onto a joined table has checked already
    // (copied only then: a scope of many tables under a policy each must not copy them per policy).
    std::vector<TableOccurrence> unpushed;
    std::span<const TableOccurrence> occurrences = scope_occurrences;
    std::span<const FactorPath> pushed_paths;
    if (auto done = pushed.find(entry.policy_id); done != pushed.end()) {
      pushed_paths = done->second;
      unpushed = scope_occurrences;
      std::erase_if(unpushed, [&](const TableOccurrence& o) { return std::ranges::count(done->second, o.path) > 0; });
      occurrences = unpushed;
    }
    const CompiledPolicy* compiled = store.live_policy(entry.policy_id);
    const bool written_rows =
        context.writes_rows && context.insert_target && compiled && checks_written_rows(*compiled, *context.insert_target);
    // `_OUTPUT_` is the statement's output: a query's other SELECTs (derived tables, CTEs, subqueries, the
    // operands of a set operation) have items of the same names that are not it.
    if (compiled && compiled->names_output && !context.returns_rows && !context.in_write && !policy.sink)
      return refuse_statement(fmt::format(
          "the policy {} reads {}, the statement's output, but its tables are read in a derived table, CTE, "
          "subquery or set operation whose rows are not the output",
          policy.constraint, OUTPUT_MARKER));
    std::vector<TableOccurrence> sources =
        written_rows ? std::vector<TableOccurrence>{}
                     : source_occurrences(policy, positions_by_key, scope_occurrences, pushed_paths);
    // An occurrence read through a SEMI or ANTI join decides which rows the block keeps, and the block returns
    // none of its columns: a KILL checks the rows the join matches, in its ON condition.
    std::vector<std::pair<FactorPath, sqlkit::Expr>> join_checks;
    if (policy.on_fail.kind() != Resolution::Kind::Remove &&
        std::ranges::any_of(sources, [&](const TableOccurrence& o) {
          return hiding_join(select, o.path) != nullptr;
        })) {
      if (policy.on_fail.kind() != Resolution::Kind::Kill || policy.sources.size() != 1 || aggregate_scope)
        return refuse_statement(fmt::format("a policy on a table that a SEMI or ANTI join reads is supported only as a "
                                            "REMOVE policy or a KILL policy on that one table's rows: {}",
                                            policy_named(policy)));
      std::vector<TableOccurrence> seen;
      for (const TableOccurrence& occurrence : sources) {
        if (!hiding_join(select, occurrence.path)) {
          seen.push_back(occurrence);
          continue;
        }
        auto check = build_tvr_filter_expr(policy, entry.forced_false, context, std::span(&occurrence, 1), false, source);
        if (!check) return std::unexpected(std::move(check.error()));
        join_checks.emplace_back(occurrence.path, std::move(*check));
      }
      sources = std::move(seen);
    }
    auto filter = written_rows ? build_written_rows_filter(store, stats, entry, context, occurrences, aggregate_scope)
                  : !join_checks.empty() && sources.empty()
                      ? std::expected<sqlkit::Expr, RewriteError>(sqlkit::Expr(sqlkit::BoolLit{true}))
                      : build_tvr_filter_expr(policy, entry.forced_false, context, sources, aggregate_scope, source);
    if (!filter) return std::unexpected(std::move(filter.error()));
    // A check that calls a function is not made on a row that an outer join fills with NULLs for the
    // policy's tables: where they have no row, the row is none of theirs. A policy on one table checks each
    // of its occurrences apart, each guarded by its own joins.
    if (policy.on_fail.kind() != Resolution::Kind::Remove && !written_rows && !(compiled && compiled->names_output) &&
        !context.registry->expr_contains_aggregate(*filter)) {
      std::vector<FactorPath> paths;
      paths.reserve(sources.size());
      for (const TableOccurrence& occurrence : sources) paths.push_back(occurrence.path);
      const bool apart = policy.sources.size() == 1 && sources.size() > 1 &&
                         std::ranges::any_of(paths, [&](const FactorPath& path) {
                           return real_rows_condition(select, std::span(&path, 1)).has_value();
                         });
      if (!apart) {
        *filter = evaluated_where(real_rows_condition(select, paths), std::move(*filter), true);
      } else {
        std::vector<sqlkit::Expr> checks;
        for (const TableOccurrence& occurrence : sources) {
          auto check = build_tvr_filter_expr(policy, entry.forced_false, context, std::span(&occurrence, 1),
                                             aggregate_scope, source);
          if (!check) return std::unexpected(std::move(check.error()));
          checks.push_back(evaluated_where(real_rows_condition(select, std::span(&occurrence.path, 1)), std::move(*check), true));
        }
        *filter = join_conjuncts(std::move(checks));
      }
    }
    PolicyResolutionAction action = policy_resolution_action(policy, entry.policy_id, std::move(*filter));
    action.on_output_rows = written_rows || (compiled && compiled->names_output);
    action.join_checks = std::move(join_checks);
    if (action.kind == PolicyResolutionAction::Kind::Ui) {
      if (!first_ui.empty())
        return refuse_statement(fmt::format(
            "multiple UI resolution policies in one SELECT scope are not supported yet: {} and {}", first_ui,
            action.concerns()));
      first_ui = action.concerns();
      if (auto checked = check_ui_target(*action.spec, context); !checked)
        return std::unexpected(std::move(checked.error()));
      // A pass condition that aggregates judges each group, any other each row before it is grouped.
      UiJudged judged =
          aggregate_scope && (action.on_output_rows || context.registry->expr_contains_aggregate(action.filter))
              ? UiJudged::Groups
              : UiJudged::Rows;
      auto predicate = ui_pass_filter(std::move(action.filter), select, *action.spec, store, scope_occurrences,
                                      catalog, context, judged);
      if (!predicate) return std::unexpected(std::move(predicate.error()));
      action.filter = std::move(*predicate);
      if (judged == UiJudged::Rows && !action.on_output_rows)
        if (auto placed = put_ui_in_filling_join(select, policy, sources, action); !placed)
          return std::unexpected(std::move(placed.error()));
    }
    // Grouping and window functions read the rows together: a failing row is resolved where the block reads
    // it, before they do.
    if ((aggregate_scope || select_has_window_calls(select)) && action.kind == PolicyResolutionAction::Kind::Udf &&
        !is_kill(action) &&
        !action.on_output_rows && !context.registry->expr_contains_aggregate(action.filter)) {
      auto rows = source_rows_of(store, stats, entry, applicable, catalog, context, occurrences);
      if (!rows) return std::unexpected(std::move(rows.error()));
      action.source_rows = std::move(*rows);
    }
    actions.push_back(std::move(action));
  }
  return actions;
}

std::expected<const PolicyResolutionAction*, RewriteError> relation_udf_action(
    const std::vector<PolicyResolutionAction>& actions) {
  const PolicyResolutionAction* found = nullptr;
  for (const PolicyResolutionAction& action : actions) {
    if (action.kind != PolicyResolutionAction::Kind::RelationUdf) continue;
    if (found)
      return refuse_statement(fmt::format("multiple relation UDF resolutions in one scope are not supported: {} and {}",
                                          found->concerns(), action.concerns()));
    found = &action;
  }
  if (!found) return found;
  auto row_resolution = std::ranges::find_if(actions, [](const PolicyResolutionAction& action) {
    return action.kind == PolicyResolutionAction::Kind::Udf;
  });
  if (row_resolution != actions.end())
    return refuse_statement(
        fmt::format("{}: {} and {}", RELATION_WITH_ROW_RESOLUTION, found->concerns(), row_resolution->concerns()));
  return found;
}

std::expected<PreGroupingCheck, RewriteError> take_pre_grouping_check(PolicyResolutionAction& action,
                                                                      const AggregateRegistry& registry) {
  if (action.on_output_rows) return PreGroupingCheck{};
  // A UI predicate is built whole already: one that does not aggregate judges each row before grouping.
  if (action.kind == PolicyResolutionAction::Kind::Ui) {
    if (registry.expr_contains_aggregate(action.filter)) return PreGroupingCheck{};
    return PreGroupingCheck{std::move(action.filter), false};
  }
  if (action.kind != PolicyResolutionAction::Kind::Filter) return PreGroupingCheck{};
  // The filter is made anew of its parts.
  auto parts = split_grouped_filter(std::move(action.filter), registry);
  if (!parts) return std::unexpected(std::move(parts.error()));
  PreGroupingCheck check;
  if (parts->rows) check.rows = std::move(*parts->rows);
  check.keep = parts->groups.has_value();
  if (parts->groups) action.filter = std::move(*parts->groups);
  return check;
}

std::expected<std::optional<sqlkit::Expr>, RewriteError> single_row_part(const sqlkit::Expr& filter, bool grouped,
                                                                         const AggregateRegistry& registry) {
  if (!grouped) return std::optional<sqlkit::Expr>(filter);
  auto parts = split_grouped_filter(filter, registry);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return std::move(parts->rows);
}

RewriteError udf_unseen_rows_refusal(std::string_view policy) {
  return RewriteError::unsupported_statement(fmt::format(
      "a UDF policy on a SELECT whose HAVING, QUALIFY, subquery conditions, tests of an outer join's columns or "
      "limit decide its answer is not supported: the function meets the rows of the answer only, and a failing row "
      "they reject would change the answer unseen: {}",
      policy));
}

RewriteError unseen_rows_refusal(std::string_view policies, SqlDialect dialect) {
  return RewriteError::unsupported(
      ErrorKind::UnsupportedBackendCapability,
      fmt::format("a KILL policy on a SELECT whose HAVING, subquery conditions or tests of an outer join's columns "
                  "decide its answer is not printed for {}, where the check meets the rows of the answer only and a "
                  "failing row they reject would change the answer unseen: {}",
                  dialect.name(), policies));
}

RewriteError kill_subquery_refusal(std::string_view policies, SqlDialect dialect) {
  return RewriteError::unsupported(
      ErrorKind::UnsupportedBackendCapability,
      fmt::format("a KILL policy whose condition reads a subquery, on a SELECT that groups or computes windows, is "
                  "not printed for {}, which cannot evaluate a subquery inside an aggregate or window function: {}",
                  dialect.name(), policies));
}

std::expected<sqlkit::Expr, RewriteError> kill_pass_condition(PolicyResolutionAction& action, bool grouped,
                                                              const AggregateRegistry& registry) {
  if (!grouped || action.on_output_rows) return std::move(action.filter);
  auto parts = split_grouped_filter(std::move(action.filter), registry);
  if (!parts) return std::unexpected(std::move(parts.error()));
  std::vector<sqlkit::Expr> checks;
  if (parts->groups) checks.push_back(std::move(*parts->groups));
  if (parts->rows) checks.push_back(every_group_row_passes(std::move(*parts->rows)));
  return join_conjuncts(std::move(checks));
}

namespace {

// The ON condition of the SEMI or ANTI join that reads the relation at `path` checks a KILL's `pass` on each
// row it matches: on AND CASE WHEN (on) IS NOT TRUE THEN false WHEN (pass) IS NOT TRUE THEN lumaret_kill() ELSE
// true END (the database may match by the condition's equalities first). That of the outer join that fills it
// with NULLs asks the person about each row it matches: on AND CASE WHEN (on) IS NOT TRUE THEN false ELSE
// <UI predicate> END.
std::expected<void, RewriteError> put_join_check(sqlkit::Select& select, const FactorPath& path, sqlkit::Expr pass,
                                                 bool ui) {
  // The block is the caller's to change: the join found in it is too.
  auto* join = const_cast<sqlkit::Join*>(ui ? filling_join(select, path) : hiding_join(select, path));
  auto* on = join ? std::get_if<sqlkit::JoinOn>(&join->constraint) : nullptr;
  if (!on)
    return refuse_statement(ui ? "a UI policy on a table that an outer join fills with NULLs needs the join's ON condition"
                               : "a KILL policy on a table that a SEMI or ANTI join reads needs the join's ON condition");
  sqlkit::Case check;
  check.whens.push_back(sqlkit::CaseWhen{sqlkit::IsCheck{sqlkit::Nested{on->expr}, sqlkit::IsKind::True, true},
                                         sqlkit::BoolLit{false}});
  if (ui) {
    check.else_result = sqlkit::Box<sqlkit::Expr>(std::move(pass));
  } else {
    check.whens.push_back(sqlkit::CaseWhen{sqlkit::IsCheck{sqlkit::Nested{std::move(pass)}, sqlkit::IsKind::True, true},
                                           sql::function_call(KILL_FUNCTION, {})});
    check.else_result = sqlkit::Box<sqlkit::Expr>(sqlkit::Expr(sqlkit::BoolLit{true}));
  }
  on->expr = and_expr(sqlkit::Nested{std::move(on->expr)}, sqlkit::Expr(std::move(check)));
  return {};
}

}  // namespace

std::expected<void, RewriteError> put_join_checks(sqlkit::Select& select, PolicyResolutionAction& action) {
  for (auto& [path, check] : action.join_checks)
    if (auto placed = put_join_check(select, path, std::move(check), action.kind == PolicyResolutionAction::Kind::Ui);
        !placed)
      return placed;
  action.join_checks.clear();
  return {};
}

FailingSources failing_sources_of(std::span<const PolicyResolutionAction> actions, const RewriteContext& context) {
  FailingSources failing{{}, context.catalog, context.cte_reads};
  for (const PolicyResolutionAction& action : actions) {
    if (action.kind == PolicyResolutionAction::Kind::Filter) continue;
    if (!action.named) failing.catalog = nullptr;  // tables not told: a subquery may read them
    else for (const std::string& source : action.named->sources) failing.sources.emplace_back(source);
  }
  return failing;
}

std::expected<void, RewriteError> apply_policy_resolution_actions(sqlkit::Select& select,
                                                                  std::vector<PolicyResolutionAction> actions,
                                                                  bool having, const RewriteContext& context,
                                                                  bool picked_rows) {
  if (auto relation = relation_udf_action(actions); !relation) return std::unexpected(std::move(relation.error()));

  // Filters go in before the wraps, so that they read the block's own tables, and a failing row of a
  // REMOVE policy never reaches a resolution function; the UI predicates go in after the other filters,
  // so that such a row does not reach the person either.
  // The conditions the statement wrote, told apart from those the filters below add.
  const std::size_t written_where = conjunct_count(select.selection);
  const std::size_t written_having = conjunct_count(select.having);
  const std::vector<sqlkit::WindowType> windows = scope_aggregate_windows(select, context);
  const bool window_calls = select_has_window_calls(select);
  const bool groups = select_is_aggregation(select, *context.registry);
  // The pass conditions of the KILL actions, per row or, in a block that groups, per group: one check of
  // them all (one call of the kill function per block), over every row (or group) the block computes.
  std::vector<sqlkit::Expr> kill_filters;
  // In a block that groups, the KILL conditions on single rows, checked on each row before grouping.
  std::vector<sqlkit::Expr> kill_rows;
  std::vector<std::string> killing;  // the policies of `kill_filters`
  std::vector<const PolicyResolutionAction*> tuple_actions;
  std::vector<std::pair<sqlkit::Expr, bool>> ui_predicates;  // with whether it reads the output rows
  std::vector<const PolicyResolutionAction*> source_actions;
  // The EXISTS conjuncts that KILL checks answer for (a guard form for each, needed only where another check
  // shares the CASE: a check answers for its own conjunct).
  std::vector<KeyedConjunct> keyed;
  const auto kill_actions = std::ranges::count_if(actions, [](const PolicyResolutionAction& a) { return is_kill(a); });
  // A subquery condition that reads none of the tables of the checks' failing rows decides on the row's own
  // values.
  const FailingSources failing = failing_sources_of(actions, context);
  for (PolicyResolutionAction& action : actions) {
    if (!windows.empty() && context.registry->expr_contains_aggregate(action.filter)) {
      auto pass = windowed_checks(select, action, windows, having, context);
      if (!pass) return std::unexpected(std::move(pass.error()));
      if (!*pass) continue;
      action.filter = std::move(**pass);
      if (is_kill(action)) {
        kill_filters.push_back(std::move(action.filter));
        killing.push_back(action.concerns());
      } else {
        tuple_actions.push_back(&action);
      }
      continue;
    }
    // A window value of the output is there only once the windows are computed: QUALIFY checks it.
    if (action.on_output_rows && expr_contains_window_call(action.filter)) {
      if (action.kind != PolicyResolutionAction::Kind::Filter)
        return refuse_statement(fmt::format("a policy that checks a window function's value of the output is "
                                            "supported only as a REMOVE policy, which checks it by QUALIFY: {}",
                                            action.concerns()));
      add_qualify(select, std::move(action.filter));
      continue;
    }
    // The query around the block applies it.
    if (action.kind == PolicyResolutionAction::Kind::RelationUdf) continue;
    if (action.kind == PolicyResolutionAction::Kind::Ui) {
      if (auto placed = put_join_checks(select, action); !placed) return placed;
      if (const auto* all = action.filter.get_if<sqlkit::BoolLit>(); !all || !all->value)
        ui_predicates.emplace_back(std::move(action.filter), action.on_output_rows);
      continue;
    }
    if (is_kill(action)) {
      killing.push_back(action.concerns());
      for (KeyedConjunct& conjunct : action.keyed) {
        if (kill_actions == 1) conjunct.guard.reset();
        keyed.push_back(std::move(conjunct));
      }
      if (auto placed = put_join_checks(select, action); !placed) return placed;
      if (const auto* all = action.filter.get_if<sqlkit::BoolLit>(); all && all->value) continue;
      if (!groups || action.on_output_rows) {
        kill_filters.push_back(std::move(action.filter));
        continue;
      }
      auto parts = split_grouped_filter(std::move(action.filter), *context.registry);
      if (!parts) return std::unexpected(std::move(parts.error()));
      if (parts->groups) kill_filters.push_back(std::move(*parts->groups));
      if (parts->rows) kill_rows.push_back(std::move(*parts->rows));
      continue;
    }
    if (having) {
      auto check = take_pre_grouping_check(action, *context.registry);
      if (!check) return std::unexpected(std::move(check.error()));
      if (check->rows) add_filter(select, std::move(*check->rows), false);
      if (!check->keep) continue;
    }
    if (action.kind == PolicyResolutionAction::Kind::Filter) {
      add_filter(select, std::move(action.filter), having);
    } else if ((having || window_calls) && !action.source_rows.empty()) {
      source_actions.push_back(&action);
    } else if (window_calls) {
      // The wrap would resolve the failing rows after the windows had read them into the rows it keeps.
      return refuse_statement(fmt::format("a UDF policy on a SELECT with window functions, whose condition reads "
                                          "more than the rows of its table, is not supported yet: {}",
                                          action.concerns()));
    } else {
      tuple_actions.push_back(&action);
    }
  }
  // A wrap returns only the block's output columns: a second one could not read the tables.
  const bool kills = !kill_filters.empty() || !kill_rows.empty();
  if (tuple_actions.size() + (kills ? 1 : 0) > 1) {
    std::vector<std::string> wraps = killing;
    for (const PolicyResolutionAction* action : tuple_actions) wraps.push_back(action->concerns());
    return refuse_statement(fmt::format(
        "two KILL or UDF resolutions that each wrap one SELECT (two UDF policies, or a UDF and a KILL policy) "
        "are not supported yet: {}",
        fmt::join(wraps, " and ")));
  }
  const bool checks = kills || !tuple_actions.empty() || !ui_predicates.empty() || !source_actions.empty();
  if (checks && context.in_subquery_expression && !context.dialect.plans_checks_in_subquery_expressions())
    return std::unexpected(RewriteError::unsupported(
        ErrorKind::UnsupportedBackendCapability,
        fmt::format("a KILL, UDF or UI policy on a SELECT inside a subquery expression is not printed for {}, "
                    "which cannot plan the policy's check there",
                    context.dialect.name())));
  // Groups that only remove: a costly aggregate of theirs is computed for the groups the statement keeps.
  if (having && !checks && context.catalog)
    read_only_kept_groups(select, written_having, *context.registry, *context.catalog);
  // The person is asked about each failing row that can change the answer, as a KILL checks it: after the
  // conditions that reject it on its own joined values, before those that decide on more (a subquery, an
  // outer join's NULL test, HAVING); a row they refuse is dropped.
  for (auto& [predicate, on_output_rows] : ui_predicates) {
    const bool per_group = having && (on_output_rows || context.registry->expr_contains_aggregate(predicate));
    if (per_group) {
      put_group_check(select, written_having, std::move(predicate), sqlkit::BoolLit{false});
      continue;
    }
    RowFilters filters = split_row_filters(select, written_where, predicate, failing);
    put_row_check(select, std::move(filters), std::move(predicate), sqlkit::BoolLit{false}, context.dialect,
                  *context.names);
  }
  for (const PolicyResolutionAction* action : source_actions)
    if (auto done = apply_source_row_resolution(select, *action, context); !done) return done;

  // The wraps' pass columns are values the database computes only once the block's rows are there (after
  // its joins, WHERE, GROUP BY and HAVING): it cannot evaluate a check of them on rows the block drops.
  for (const PolicyResolutionAction* action : tuple_actions) {
    // The wrap hands the function the rows of the answer: a failing row that decides the answer without
    // reaching it would go unseen.
    auto rows = single_row_part(action->filter, groups, *context.registry);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (*rows && rows_decide_unseen(select, written_where, groups, **rows, failing))
      return std::unexpected(udf_unseen_rows_refusal(action->concerns()));
    auto existence = existence_rows_at_statement_head(select, *action, context);
    if (!existence) return std::unexpected(std::move(existence.error()));
    if (*existence) {
      select = std::move(**existence);
      continue;
    }
    auto wrapped = wrap_select_with_tuple_resolution(std::move(select), action->filter,
                                                     action->function, *context.names, context.dialect);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    select = std::move(*wrapped);
  }
  if (!kills) return {};
  // A condition over windows is a window value itself, checked on the rows the block returns (no window
  // can read it) by a wrap; the others where the rows and groups are, so that every failing row that can
  // change the answer is checked: a row in WHERE, a group in HAVING.
  std::vector<sqlkit::Expr> plain;
  std::vector<sqlkit::Expr> windowed;
  for (sqlkit::Expr& filter : kill_filters)
    for (sqlkit::Expr& conjunct : flatten_and(filter))
      (expr_contains_window_call(conjunct) ? windowed : plain).push_back(std::move(conjunct));
  // Whether a failing row of these checks can change the answer without being one of its rows.
  auto decided_unseen = [&](const std::vector<sqlkit::Expr>& passes) {
    std::vector<sqlkit::Expr> copies = passes;
    std::optional<sqlkit::Expr> pass = sql::and_exprs(std::move(copies));
    return pass && rows_decide_unseen(select, written_where, groups, *pass, failing);
  };
  const bool subqueries = std::ranges::any_of(plain, reads_subquery) || std::ranges::any_of(windowed, reads_subquery) ||
                          std::ranges::any_of(kill_rows, reads_subquery);
  if (subqueries && !context.dialect.plans_subqueries_in_aggregate_arguments()) {
    // The database cannot read a subquery inside a group's aggregate of its rows, nor inside a CASE of the
    // WHERE: each row's condition is a column of the block, which the wrap's window reads.
    if (groups || std::ranges::any_of(windowed, reads_subquery))
      return std::unexpected(kill_subquery_refusal(fmt::format("{}", fmt::join(killing, ", ")), context.dialect));
    for (sqlkit::Expr& conjunct : windowed) plain.push_back(std::move(conjunct));
    if (!picked_rows && decided_unseen(plain))
      return std::unexpected(unseen_rows_refusal(fmt::format("{}", fmt::join(killing, ", ")), context.dialect));
    auto wrapped = wrap_select_with_kill_over_rows(std::move(select), join_conjuncts(std::move(plain)),
                                                   *context.names, context.dialect);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    select = std::move(*wrapped);
    return {};
  }
  if (picked_rows || !context.dialect.evaluates_filter_branches_per_row()) {
    // A group is checked whole wherever it is: only single rows can decide the answer unseen.
    if (!picked_rows && decided_unseen(groups ? kill_rows : plain))
      return std::unexpected(unseen_rows_refusal(fmt::format("{}", fmt::join(killing, ", ")), context.dialect));
    // Every row the limit picked decides the answer: the check is a window over them all, which a filter of
    // a query around, moved into the block by the database, cannot come before. So is it where a filter's
    // branches are evaluated over whole batches of rows (a row the filter rejects would reach the kill
    // function): there the check meets the rows of the answer only.
    for (sqlkit::Expr& row : kill_rows) plain.push_back(groups ? every_group_row_passes(std::move(row)) : std::move(row));
    if (!picked_rows) {
      // The window over the rows reads each row's condition one CTE further out, where a window beside the
      // block's own computed columns would fail to plan (DataFusion, under a filter of a query around on one
      // of those columns and an ORDER BY). A condition over windows is one row's condition there too.
      for (sqlkit::Expr& conjunct : windowed) plain.push_back(std::move(conjunct));
      auto wrapped = wrap_select_with_kill_over_rows(std::move(select), join_conjuncts(std::move(plain)),
                                                     *context.names, context.dialect);
      if (!wrapped) return std::unexpected(std::move(wrapped.error()));
      select = std::move(*wrapped);
      return {};
    }
    // Each picked row's place decides which rows follow: a failing one kills in the window, which meets every
    // picked row, also where a filter of a query around rejects them all before the wrap's check.
    if (auto every = sql::and_exprs(std::move(plain)))
      windowed.insert(windowed.begin(), every_row_passes(std::move(*every), /*kill_in_window=*/true));
    auto wrapped = wrap_select_with_tuple_resolution(std::move(select), join_conjuncts(std::move(windowed)),
                                                     KILL_FUNCTION, *context.names, context.dialect);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    select = std::move(*wrapped);
    return {};
  }
  sqlkit::Expr kill = sql::function_call(KILL_FUNCTION, {});
  if (!groups) {
    for (sqlkit::Expr& row : kill_rows) plain.push_back(std::move(row));
    if (auto pass = sql::and_exprs(std::move(plain))) {
      RowFilters filters = split_row_filters(select, written_where, *pass, failing, keyed);
      put_row_check(select, std::move(filters), std::move(*pass), kill, context.dialect, *context.names);
    }
  } else {
    // Each row before it is grouped: a filter over the groups' values, the HAVING or one that the database
    // moves into it from a query around the block, never comes first.
    if (auto rows = sql::and_exprs(std::move(kill_rows))) {
      RowFilters filters = split_row_filters(select, written_where, *rows, failing, keyed);
      put_row_check(select, std::move(filters), std::move(*rows), kill, context.dialect, *context.names);
    }
    if (auto pass = sql::and_exprs(std::move(plain))) put_group_check(select, written_having, std::move(*pass), kill);
  }
  if (!windowed.empty()) {
    auto wrapped = wrap_select_with_tuple_resolution(std::move(select), join_conjuncts(std::move(windowed)),
                                                     KILL_FUNCTION, *context.names, context.dialect);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    select = std::move(*wrapped);
  }
  return {};
}

std::expected<std::pair<std::vector<PolicyResolutionAction>, ScopePlanDiagnostics>, RewriteError>
plan_policy_filter_actions(const PolicyStore& store, const TableCatalog& catalog, RewriteStatsCell* stats,
                           const sqlkit::Select& select, const TableKeySet& tables, const std::optional<std::string>& sink,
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
