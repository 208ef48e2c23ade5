#include "rewriter/limit_wrapper.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "query_analysis.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/insert_target.hpp"
#include "rewriter/plan/actions.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/relation_resolution.hpp"
#include "rewriter/rewriter.hpp"
#include "rewriter/scopes.hpp"
#include "rewriter/traversal.hpp"
#include "sql/builders.hpp"
#include "sql/render.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

using Wrapped = std::expected<std::optional<sqlkit::Query>, RewriteError>;

constexpr std::string_view AGGREGATE_KEY = "agg::";
constexpr std::string_view COLUMN_KEY = "col::";

// A name's parts, ASCII lower-cased, kept apart so that "a.b".c and a.b.c differ.
std::string parts_key(std::span<const sqlkit::Ident> parts) {
  std::string key;
  for (const sqlkit::Ident& part : parts) {
    key += ascii_lower(part.value);
    key.push_back('\x1f');
  }
  return key;
}

// The qualifier (empty for a bare name) and the column name of a column reference, lower-cased.
struct ColumnName {
  std::string qualifier;
  std::string column;

  bool operator==(const ColumnName&) const = default;
};

std::optional<ColumnName> column_name_of(const sqlkit::Expr& expr) {
  if (const auto* ident = expr.get_if<sqlkit::Ident>()) return ColumnName{"", ascii_lower(ident->value)};
  const auto* compound = expr.get_if<sqlkit::CompoundIdentifier>();
  if (!compound || compound->parts.size() < 2) return std::nullopt;
  std::span<const sqlkit::Ident> parts = compound->parts;
  return ColumnName{parts_key(parts.first(parts.size() - 1)), ascii_lower(parts.back().value)};
}

bool is_aggregate_call(const sqlkit::Expr& expr, const AggregateRegistry& registry) {
  const auto* call = expr.get_if<sqlkit::Function>();
  return call && registry.is_aggregate_name(sql::function_name(*call));
}

// Whether the output item `item` holds the very column that `reference` reads: the same reference, or a
// bare name of the column in a SELECT that reads the reference's table alone.
bool same_column(const sqlkit::Expr& item, const ColumnName& reference, const LimitedOutput& output) {
  auto held = column_name_of(item);
  if (!held) return false;
  if (*held == reference) return true;
  return held->qualifier.empty() && held->column == reference.column && output.only_table &&
         reference.qualifier == *output.only_table;
}

}  // namespace

std::expected<LimitedOutput, std::string> limited_output(const sqlkit::Select& select, bool aggregating) {
  LimitedOutput output;
  output.aggregating = aggregating;
  for (const sqlkit::SelectItem& item : select.projection) {
    sqlkit::Ident name = select_item_output_ident(item);
    std::string key = ascii_lower(name.value);
    if (output.columns.contains(key)) return std::unexpected(std::move(name.value));
    output.columns.emplace(std::move(key), LimitedOutput::Column{select_item_expr(item), std::move(name)});
  }
  if (select.from.size() == 1 && select.from.front().joins.empty())
    if (const auto* table = select.from.front().relation.get_if<sqlkit::Table>(); table && !table->args) {
      if (table->alias) output.only_table = parts_key(std::span(&table->alias->name, 1));
      else output.only_table = parts_key(table->name.parts);
    }
  return output;
}

const LimitedOutput::Column* output_column_of_reference(const sqlkit::Expr& reference, const LimitedOutput& output) {
  auto name = column_name_of(reference);
  if (!name) return nullptr;
  auto found = output.columns.find(name->column);
  if (found == output.columns.end() || !same_column(found->second.expr, *name, output)) return nullptr;
  return &found->second;
}

const std::string& HiddenItems::alias_for(const std::string& key, const sqlkit::Expr& expr, std::string_view base) {
  if (auto found = by_key_.find(key); found != by_key_.end()) return entries_[found->second].alias;
  std::string alias(base);
  for (int n = 2; taken_.contains(ascii_lower(alias)); ++n) alias = fmt::format("{}_{}", base, n);
  taken_.insert(ascii_lower(alias));
  by_key_.emplace(key, entries_.size());
  entries_.push_back(Entry{key, expr, std::move(alias)});
  return entries_.back().alias;
}

bool select_has_applicable_policy(const LumaretRewriter& engine, const sqlkit::Select& select) {
  TableKeySet tables = TableScope::from_select(select).direct_tables;
  for (std::size_t id : engine.store.candidate_scope_lookup(tables, std::nullopt, true).iter())
    if (engine.store.live_policy(id)) return true;
  return false;
}

void collect_aggregate_exprs(const sqlkit::Expr& expr, const AggregateRegistry& registry,
                             std::vector<sqlkit::Expr>& out) {
  walk_exprs_pruned(expr, [&](const sqlkit::Expr& e) {
    if (is_aggregate_call(e, registry)) out.push_back(e);
    return true;
  });
}

void replace_expr_exact(sqlkit::Expr& expr, const sqlkit::Expr& target, const sqlkit::Expr& replacement) {
  walk_exprs_pruned(expr, [&](sqlkit::Expr& e) {
    if (e != target) return true;
    e = replacement;
    return false;
  });
}

sqlkit::Expr rewrite_filter_for_outer(sqlkit::Expr filter, const LimitedOutput& output,
                                      const AggregateRegistry& registry, HiddenItems& hidden) {
  // Aggregates are computed by the grouped inner SELECT; the entries are made first so that they are
  // numbered in the order the filter names them.
  std::vector<sqlkit::Expr> aggregates;
  if (output.aggregating) collect_aggregate_exprs(filter, registry, aggregates);
  std::vector<std::string> aggregate_aliases;
  for (const sqlkit::Expr& aggregate : aggregates) {
    std::string base = sql::lumaret_filter_temp_column(fmt::format("agg_{}", hidden.size()));
    aggregate_aliases.push_back(
        hidden.alias_for(fmt::format("{}{}", AGGREGATE_KEY, sql::render_expr(aggregate)), aggregate, base));
  }

  // Columns outside those aggregates: the output column when it is the same column, else a hidden item.
  walk_exprs_pruned(filter, [&](sqlkit::Expr& e) {
    if (!aggregates.empty() && is_aggregate_call(e, registry)) return false;
    auto reference = column_name_of(e);
    if (!reference) return true;
    if (auto found = output.columns.find(reference->column);
        found != output.columns.end() && same_column(found->second.expr, *reference, output)) {
      e = sqlkit::Expr(found->second.name);
      return false;
    }
    std::string key = fmt::format("{}{}{}", COLUMN_KEY, reference->qualifier, reference->column);
    e = sqlkit::Expr(alias_ident(hidden.alias_for(key, e, sql::lumaret_filter_temp_column(reference->column))));
    return false;
  });

  for (std::size_t n = 0; n < aggregates.size(); ++n)
    replace_expr_exact(filter, aggregates[n], sqlkit::Expr(alias_ident(aggregate_aliases[n])));
  return filter;
}

std::expected<SelectScopeActions, RewriteError> plan_select_scope_actions(const LumaretRewriter& engine,
                                                                         sqlkit::Select& select,
                                                                         const RewriteContext& context) {
  TableScope scope = TableScope::from_select(select);
  const bool aggregating = select_is_aggregation(select, *context.registry);
  RewriteContext plan_context = context;
  if (context.insert_target)
    plan_context.output_mapping =
        context.writes_rows ? written_rows_mapping(*context.insert_target, select) : OutputColumnMapping{};
  else if (plan_context.output_mapping.empty())
    plan_context.output_mapping = select_output_column_mapping(select, engine.catalog);
  RewriteStatsCell* stats = context.collect_stats ? &engine.stats : nullptr;
  auto planned = plan_policy_filter_actions(engine.store, engine.catalog, stats, select, scope.direct_tables,
                                            context.sink_table, plan_context, aggregating, {}, {});
  if (!planned) return std::unexpected(std::move(planned.error()));
  return SelectScopeActions{std::move(planned->first), aggregating};
}

Wrapped build_limited_policy_wrapper(const LumaretRewriter& engine, sqlkit::Query inner, sqlkit::Select select,
                                     const RewriteContext& context, std::string_view cte_name) {
  auto* inner_select = inner.body->get_if<sqlkit::Select>();
  if (!inner_select) return std::nullopt;

  auto planned = plan_select_scope_actions(engine, select, context);
  if (!planned) return std::unexpected(std::move(planned.error()));
  std::vector<PolicyResolutionAction> actions = std::move(planned->actions);
  const bool aggregating = planned->aggregating;
  // The deferred IN-semijoin checks of the inner pass would join the actions here, as filters comparing
  // their hidden aggregate column with the policy's threshold, once the IN-subquery joins that make them
  // are part of the rewrite.
  if (actions.empty()) return std::nullopt;

  // In a grouped SELECT the limit picks groups, and a row-level filter cannot be checked on a group: it
  // checks the rows before they are grouped, as in any aggregating scope.
  if (aggregating)
    std::erase_if(actions, [&](PolicyResolutionAction& action) {
      auto predicate = pre_grouping_predicate(action, *context.registry);
      if (!predicate) return false;
      add_filter(*inner_select, std::move(*predicate), false);
      return true;
    });
  if (actions.empty()) return std::optional<sqlkit::Query>(std::move(inner));

  ensure_projection_aliases(*inner_select);
  auto output = limited_output(*inner_select, aggregating);
  if (!output)
    return refuse_statement(fmt::format(
        "LIMIT/OFFSET/FETCH policy rewrites need distinct output column names; {} is used twice", output.error()));
  absl::flat_hash_set<std::string> taken;
  for (const auto& [name, column] : output->columns) taken.insert(name);
  HiddenItems hidden(std::move(taken));
  // A RELATION UDF policy judges the rows the limit picked: its violation flag reads the CTE like the
  // other filters.
  auto relation = relation_udf_action(actions);
  if (!relation) return std::unexpected(std::move(relation.error()));
  std::optional<std::pair<sqlkit::Expr, std::string>> relation_check;
  if (*relation)
    relation_check.emplace(
        rewrite_filter_for_outer(scope_violation((*relation)->filter, aggregating, *context.registry), *output,
                                 *context.registry, hidden),
        (*relation)->function);
  std::erase_if(actions, [](const PolicyResolutionAction& action) {
    return action.kind == PolicyResolutionAction::Kind::RelationUdf;
  });
  for (PolicyResolutionAction& action : actions)
    action.filter = rewrite_filter_for_outer(std::move(action.filter), *output, *context.registry, hidden);

  std::vector<HiddenItems::Entry> entries = hidden.take_entries();
  // GROUP BY ALL groups by every item that does not aggregate: a hidden column would change the groups.
  if (inner_select->group_by.all &&
      std::ranges::any_of(entries, [](const HiddenItems::Entry& e) { return !e.key.starts_with(AGGREGATE_KEY); }))
    return refuse_statement("LIMIT/OFFSET/FETCH policy rewrites cannot add hidden filter columns to GROUP BY ALL");

  sqlkit::Select outer;
  for (const sqlkit::SelectItem& item : inner_select->projection)
    outer.projection.emplace_back(sqlkit::UnnamedExpr{sqlkit::Expr(select_item_output_ident(item))});
  outer.from.push_back(sqlkit::TableWithJoins{sql::table_factor(cte_name), {}});
  for (HiddenItems::Entry& entry : entries)
    inner_select->projection.emplace_back(sqlkit::ExprWithAlias{std::move(entry.expr), alias_ident(entry.alias)});
  if (auto done = apply_policy_resolution_actions(outer, std::move(actions), false, context); !done)
    return std::unexpected(std::move(done.error()));

  std::vector<sqlkit::Cte> ctes;
  ctes.push_back(sql::cte(cte_name, std::move(inner)));
  sqlkit::Query wrapper = sql::with_ctes(std::move(ctes), sqlkit::SetExpr(std::move(outer)));
  if (!relation_check) return wrapper;
  auto checked =
      wrap_query_with_relation_resolution(std::move(wrapper), std::move(relation_check->first), relation_check->second);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<sqlkit::Query>(std::move(*checked));
}

Wrapped wrap_limited_policy_query(const LumaretRewriter& engine, const sqlkit::Query& query,
                                  const RewriteContext& context) {
  if (context.limit_inner_pass || (!query.limit && !query.offset && !query.fetch)) return std::nullopt;
  const auto* select = query.body->get_if<sqlkit::Select>();
  // A SELECT producing the rows an INSERT writes may be checked for tables it reads only below it.
  const bool checked_rows = context.writes_rows && context.insert_target && !context.insert_target->checks.empty();
  if (!select || !(checked_rows || select_has_applicable_policy(engine, *select))) return std::nullopt;
  const bool distinct = select->distinct && !select->distinct->on_form;
  if (distinct || std::ranges::any_of(select->projection, is_wildcard_item))
    return refuse_statement(
        "LIMIT/OFFSET/FETCH policy rewrites do not support SELECT DISTINCT or unexpanded wildcards when hidden "
        "filter columns are required");

  sqlkit::Query inner = query;
  RewriteContext inner_context = context;
  inner_context.limit_inner_pass = true;
  if (auto done = rewrite_query_body(engine, inner, inner_context); !done)
    return std::unexpected(std::move(done.error()));
  const auto* rewritten = inner.body->get_if<sqlkit::Select>();
  if (!rewritten) return std::nullopt;
  sqlkit::Select planned = *rewritten;
  return build_limited_policy_wrapper(engine, std::move(inner), std::move(planned), context, LIMITED_CTE_NAME);
}

}  // namespace lumaret::rewriter
