#include "rewriter/limit_wrapper.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include <absl/strings/numbers.h>
#include <fmt/format.h>

#include "query_analysis.hpp"
#include "rewriter/aggregates.hpp"
#include "rewriter/answer_rows.hpp"
#include "rewriter/clickhouse_reading.hpp"
#include "rewriter/columns.hpp"
#include "rewriter/dimension_reads.hpp"
#include "rewriter/dispatch.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/expr_positions.hpp"
#include "rewriter/insert_target.hpp"
#include "rewriter/plan/actions.hpp"
#include "rewriter/plan/occurrences.hpp"
#include "rewriter/policy_filters.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/reference_scopes.hpp"
#include "rewriter/relation_resolution.hpp"
#include "rewriter/rewriter.hpp"
#include "rewriter/row_resolution.hpp"
#include "rewriter/policy_comparison.hpp"
#include "rewriter/scopes.hpp"
#include "rewriter/subquery_joins.hpp"
#include "rewriter/traversal.hpp"
#include "sql/builders.hpp"
#include "sql/expr_walk.hpp"
#include "sql/render.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

using Wrapped = std::expected<sqlkit::Query, RewriteError>;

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

bool is_aggregate_call(const sqlkit::Expr& expr, const AggregateRegistry& registry) {
  const auto* call = expr.get_if<sqlkit::Function>();
  return call && registry.is_aggregate_call(*call);
}

// Whether the output item `item` holds the very column that `reference` reads: the same reference, or a
// bare name of the column in a SELECT that reads the reference's table alone.
bool same_column(std::uint32_t item, const ColumnName& reference, const LimitedOutput& output) {
  const std::optional<ColumnName> held = output.reads(item);
  if (!held) return false;
  if (*held == reference) return true;
  return held->qualifier.empty() && held->column == reference.column && output.only_table &&
         reference.qualifier == *output.only_table;
}

}  // namespace

std::optional<ColumnName> column_name_of(const sqlkit::Expr& written) {
  // (c) is the column c.
  const sqlkit::Expr* inner = &written;
  while (const auto* nested = inner->get_if<sqlkit::Nested>()) inner = nested->expr.get();
  const sqlkit::Expr& expr = *inner;
  if (const auto* ident = expr.get_if<sqlkit::Ident>()) return ColumnName{"", ascii_lower(ident->value)};
  const auto* compound = expr.get_if<sqlkit::CompoundIdentifier>();
  if (!compound || compound->parts.size() < 2) return std::nullopt;
  std::span<const sqlkit::Ident> parts = compound->parts;
  return ColumnName{parts_key(parts.first(parts.size() - 1)), ascii_lower(parts.back().value)};
}

std::optional<std::string> limited_output_table(const sqlkit::Select& select) {
  if (select.from.size() != 1 || !select.from.front().joins.empty()) return std::nullopt;
  const auto* table = select.from.front().relation.get_if<sqlkit::Table>();
  if (!table || table->args) return std::nullopt;
  if (table->alias) return parts_key(std::span(&table->alias->name, 1));
  return parts_key(table->name.parts);
}

std::optional<ColumnName> LimitedOutput::reads(std::uint32_t item) const {
  return column_name_of(select_item_expr(select->projection[item]));
}

const sqlkit::Ident* output_column_of_reference(const sqlkit::Expr& reference, const LimitedOutput& output) {
  auto name = column_name_of(reference);
  if (!name) return nullptr;
  if (auto found = output.columns.find(name->column);
      found != output.columns.end() && same_column(found->second, *name, output))
    return &output.name(found->second);
  // Under another name (an alias, or a name made unique): the least name of the items returning the same
  // reference, or the bare column of the one table read.
  std::optional<std::uint32_t> first;
  auto consider = [&](const ColumnName& held) {
    auto found = output.by_reads.find(reads_key(held));
    if (found == output.by_reads.end()) return;
    if (!first || ascii_lower(output.name(found->second).value) < ascii_lower(output.name(*first).value))
      first = found->second;
  };
  consider(*name);
  if (output.only_table && name->qualifier == *output.only_table) consider(ColumnName{"", name->column});
  return first ? &output.name(*first) : nullptr;
}

std::string reads_key(const ColumnName& column) { return column.qualifier + '\x1e' + column.column; }

const std::string& HiddenItems::alias_for(const std::string& key, const sqlkit::Expr& expr, std::string_view base) {
  if (auto found = by_key_.find(key); found != by_key_.end()) return entries_[found->second].alias;
  std::string alias = names_->unused(base);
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

  // Columns outside those aggregates: the output column when it is the same column, else a hidden item. A
  // subquery that reads the row (a constraint's EXISTS over another table) is computed beside it, as a
  // hidden item: the outer query does not have the relation it names.
  walk_exprs_pruned(filter, [&](sqlkit::Expr& e) {
    if (!aggregates.empty() && is_aggregate_call(e, registry)) return false;
    if (subquery_of(e) && reads_outer_relation(e)) {
      std::string key = fmt::format("{}subquery:{}", COLUMN_KEY, sql::render_expr(e));
      e = sqlkit::Expr(alias_ident(hidden.alias_for(key, e, sql::lumaret_filter_temp_column("subquery"))));
      return false;
    }
    auto reference = column_name_of(e);
    if (!reference) return true;
    if (const sqlkit::Ident* column = output_column_of_reference(e, output)) {
      e = sqlkit::Expr(*column);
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
                                                                         const sqlkit::Select& select,
                                                                         const RewriteContext& context,
                                                                         bool without_remove) {
  TableScope scope = TableScope::from_select(select);
  const bool aggregating = select_is_aggregation(select, *context.registry);
  const bool windowed = !scope_aggregate_windows(select, context).empty();
  RewriteContext plan_context = context;
  plan_context.plan_without_remove = without_remove;
  fill_scope_output_mapping(engine, select, scope.direct_tables, plan_context);
  RewriteStatsCell* stats = context.collect_stats ? &engine.stats() : nullptr;
  auto planned = plan_policy_filter_actions(engine.store, engine.catalog, stats, select, scope.direct_tables,
                                            context.sink_table, plan_context, aggregating || windowed, {}, {});
  if (!planned) return std::unexpected(std::move(planned.error()));
  // Values over windows of the rows would have to be checked over those windows.
  if (windowed) {
    auto aggregating_action = std::ranges::find_if(planned->first, [&](const PolicyResolutionAction& action) {
      return context.registry->expr_contains_aggregate(action.filter);
    });
    if (aggregating_action != planned->first.end())
      return refuse_statement(fmt::format(
          "an aggregating policy on a SELECT with window aggregates is not supported here yet: {}",
          aggregating_action->concerns()));
  }
  return SelectScopeActions{std::move(planned->first), aggregating, conjunct_count(select.selection),
                            select.having.has_value()};
}

namespace {

constexpr std::string_view WHAT = "LIMIT/OFFSET/FETCH policy rewrites";
constexpr std::string_view ORDER_COLUMN = "__lumaret_order";

// Whether the query orders the groups of `select` by its GROUP BY expressions alone (as written there, or
// by the position or name of an item that is one), or does not order them.
bool ranked_by_group_keys(const sqlkit::Query& query, const sqlkit::Select& select) {
  if (!query.order_by) return true;
  if (select.group_by.all || query.order_by->all) return false;
  auto is_key = [&](const sqlkit::Expr& e) { return std::ranges::find(select.group_by.exprs, e) != select.group_by.exprs.end(); };
  return std::ranges::all_of(query.order_by->exprs, [&](const sqlkit::OrderByExpr& item) {
    if (is_key(item.expr)) return true;
    const sqlkit::SelectItem* output = ordered_item(select, item.expr);
    return output && is_key(select_item_expr(*output));
  });
}

// A whole number written out, negative ones with their sign.
std::optional<std::int64_t> whole_number(const sqlkit::Expr& e) {
  std::int64_t value = 0;
  if (const auto* number = e.get_if<sqlkit::NumberLit>(); number && absl::SimpleAtoi(number->text, &value))
    return value;
  if (const auto* negated = e.get_if<sqlkit::UnaryOp>(); negated && negated->op == sqlkit::UnaryOperator::Minus)
    if (auto magnitude = whole_number(*negated->expr); magnitude && *magnitude >= 0) return -*magnitude;
  return std::nullopt;
}

// `count` rows more than `limit`, both whole numbers written out (a negative limit, no limit in SQLite, stays
// as it is); none where they are not.
std::optional<sqlkit::Expr> limit_plus(const sqlkit::Expr& limit, const sqlkit::Expr& count) {
  const std::optional<std::int64_t> x = whole_number(limit);
  const std::optional<std::int64_t> y = whole_number(count);
  if (!x || !y || *y < 0 || *x > INT64_MAX - *y) return std::nullopt;
  if (*x < 0) return limit;
  return sql::int_literal(*x + *y);
}

// Whether a limit's row count is the same whatever rows the query reads: an expression of number literals
// alone (no column, call, subquery or parameter, whose value the engine cannot read).
bool fixed_count(const sqlkit::Expr& count) {
  return sql::walk_exprs(count, [](const sqlkit::Expr& e) {
    return e.is<sqlkit::NumberLit>() || e.is<sqlkit::NullLit>() || e.is<sqlkit::UnaryOp>() ||
           e.is<sqlkit::BinaryOp>() || e.is<sqlkit::Nested>();
  });
}

// Whether how many rows the limit keeps depends on the rows the query computes (a percentage of them, a
// count a subquery or a parameter gives): then a failing row ranked below the picked rows still sets how
// many are picked.
bool count_depends_on_rows(const sqlkit::Query& query) {
  if (query.limit_percent || (query.limit && !fixed_count(*query.limit))) return true;
  if (query.offset && !fixed_count(query.offset->value)) return true;
  return query.fetch && (query.fetch->percent || (query.fetch->quantity && !fixed_count(*query.fetch->quantity)));
}

// The limit of a query taken out of it: its OFFSET, LIMIT and FETCH as written.
struct SkippedRows {
  sqlkit::Offset offset;
  std::optional<sqlkit::Expr> limit;
  std::optional<sqlkit::Fetch> fetch;
};

// Takes the OFFSET out of `query`, which then keeps the rows the limit reaches to (LIMIT offset + limit);
// none where it has no OFFSET, where the limit and offset are not whole numbers written out, or where the
// limit counts in another way (a percentage, FETCH ... WITH TIES).
std::optional<SkippedRows> skipped_rows_outside(sqlkit::Query& query) {
  if (!query.offset || query.limit_percent || query.limit_by) return std::nullopt;
  if (query.fetch && (query.fetch->percent || query.fetch->with_ties)) return std::nullopt;
  sqlkit::Offset offset = *query.offset;
  SkippedRows skipped{offset, query.limit, query.fetch ? std::optional<sqlkit::Fetch>(*query.fetch) : std::nullopt};
  std::optional<sqlkit::Expr> limit;
  std::optional<sqlkit::Expr> quantity;
  if (query.limit && !(limit = limit_plus(*query.limit, offset.value))) return std::nullopt;
  if (query.fetch && query.fetch->quantity && !(quantity = limit_plus(*query.fetch->quantity, offset.value)))
    return std::nullopt;
  if (!query.limit && !query.fetch && !whole_number(offset.value)) return std::nullopt;
  if (limit) query.limit = std::move(*limit);
  if (quantity) query.fetch->quantity = std::move(*quantity);
  query.offset.reset();
  query.limit_comma = false;
  return skipped;
}

}  // namespace

Wrapped build_limited_policy_wrapper(const LumaretRewriter& engine, sqlkit::Query inner, SelectScopeActions planned,
                                     const RewriteContext& context, std::string_view cte_name,
                                     const sqlkit::Query& limited) {
  auto* inner_select = inner.body->get_if<sqlkit::Select>();
  if (!inner_select) return refuse_statement("LIMIT/OFFSET/FETCH policy rewrites require a SELECT query body");

  std::vector<PolicyResolutionAction> actions = std::move(planned.actions);
  const bool aggregating = planned.aggregating;
  if (actions.empty()) return inner;

  // A KILL check of the rows the limit ranks is made on the rows it picks (below); the rows that the
  // conditions of the WHERE that decide on more than the row reject are ranked nowhere, and are checked in
  // the inner SELECT. In a grouped SELECT a row of any group can move its group into the rows picked: each
  // row is checked there.
  const std::size_t written_where = planned.written_where;
  // Only the rows (groups) the limit picks are checked where groups are ranked by their keys alone (or not
  // ranked: a row moves no group below the limit among those it picks), and where the database evaluates a
  // filter's branches over whole batches of rows (a check in the filter would meet rows it rejects).
  // A failing row of a relation an outer join fills with NULLs, ranked below the limit, leaves its partner
  // row NULL-filled when removed, and a ranking over that relation may then pick it: every row is checked.
  // A limit that counts its rows from the rows themselves (a percentage) is set by every row, ranked
  // anywhere: the same.
  const bool ranked_by_filled =
      count_depends_on_rows(inner) || std::ranges::any_of(actions, [&](const PolicyResolutionAction& action) {
        return ranking_reads_filled(*inner_select, inner.order_by, action.filter);
      });
  const bool groups_picked_by_keys =
      aggregating && !planned.written_having && !ranked_by_filled && ranked_by_group_keys(inner, *inner_select);
  const bool picked_only = groups_picked_by_keys || !context.dialect.evaluates_filter_branches_per_row();
  // Whether a failing row of `filter` that a check of the picked rows alone would miss can change the answer:
  // a row that HAVING or a condition deciding on more than the row rejects, or a row of a group the limit does
  // not pick that can move its group among those it picks. A condition on groups alone never can.
  const FailingSources failing = failing_sources_of(actions, context);
  auto unseen_beside_picked = [&](const sqlkit::Expr& filter) -> std::expected<bool, RewriteError> {
    auto rows = single_row_part(filter, aggregating, *context.registry);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return *rows && ((aggregating && !groups_picked_by_keys) || ranked_by_filled ||
                     rows_decide_unseen(*inner_select, written_where, aggregating, **rows, failing));
  };
  std::vector<sqlkit::Expr> ranked_rows;
  for (PolicyResolutionAction& action : actions) {
    // A row the person refuses is removed before the limit picks, as a REMOVE policy removes it (in the ON
    // condition of an outer join that fills its table with NULLs): the person is asked about each failing
    // row that the SELECT reads, before the conditions that decide on more than the row can drop it.
    if (action.kind == PolicyResolutionAction::Kind::Ui && !action.on_output_rows &&
        !context.registry->expr_contains_aggregate(action.filter)) {
      if (auto placed = put_join_checks(*inner_select, action); !placed) return std::unexpected(std::move(placed.error()));
      if (const auto* all = action.filter.get_if<sqlkit::BoolLit>(); !all || !all->value) {
        RowFilters filters = split_row_filters(*inner_select, written_where, action.filter, failing);
        put_row_check(*inner_select, std::move(filters), std::move(action.filter), sqlkit::BoolLit{false},
                      context.dialect, *context.names);
        action.filter = sqlkit::BoolLit{true};
      }
      continue;
    }
    // A UDF resolves the rows the limit picks (a grouped SELECT's single rows where it reads them).
    const bool udf = action.kind == PolicyResolutionAction::Kind::Udf && !is_kill(action);
    if (udf && !action.on_output_rows && action.source_rows.empty()) {
      auto unseen = unseen_beside_picked(action.filter);
      if (!unseen) return std::unexpected(std::move(unseen.error()));
      if (*unseen) return std::unexpected(udf_unseen_rows_refusal(action.concerns()));
    }
    if (!is_kill(action) || action.on_output_rows) continue;
    if (auto placed = put_join_checks(*inner_select, action); !placed) return std::unexpected(std::move(placed.error()));
    if (const auto* all = action.filter.get_if<sqlkit::BoolLit>(); all && all->value) continue;
    // Where only the picked rows can be checked.
    if (!context.dialect.evaluates_filter_branches_per_row()) {
      auto unseen = unseen_beside_picked(action.filter);
      if (!unseen) return std::unexpected(std::move(unseen.error()));
      if (*unseen) return std::unexpected(unseen_rows_refusal(action.concerns(), context.dialect));
    }
    // A database that cannot read a subquery inside an aggregate's argument checks (or refuses) it as before.
    if (picked_only || (reads_subquery(action.filter) && !context.dialect.plans_subqueries_in_aggregate_arguments()))
      continue;
    if (!aggregating) {
      ranked_rows.push_back(action.filter);
      continue;
    }
    // The groups the limit picks are checked by their own conditions only.
    auto parts = split_grouped_filter(std::move(action.filter), *context.registry);
    if (!parts) return std::unexpected(std::move(parts.error()));
    if (parts->rows) ranked_rows.push_back(std::move(*parts->rows));
    action.filter = parts->groups ? std::move(*parts->groups) : sqlkit::Expr(sqlkit::BoolLit{true});
  }
  if (auto pass = sql::and_exprs(std::move(ranked_rows))) {
    RowFilters filters = split_row_filters(*inner_select, written_where, *pass, failing);
    if (aggregating || ranked_by_filled)
      put_row_check(*inner_select, std::move(filters), std::move(*pass), sql::function_call(KILL_FUNCTION, {}),
                    context.dialect, *context.names);
    else put_rejected_row_check(*inner_select, std::move(filters), std::move(*pass), context.dialect, *context.names);
  }
  std::erase_if(actions, [](const PolicyResolutionAction& action) {
    const auto* all = action.filter.get_if<sqlkit::BoolLit>();
    return (is_kill(action) || action.kind == PolicyResolutionAction::Kind::Ui) && all && all->value;
  });
  if (actions.empty()) return inner;

  // The columns the outer SELECT reads. A wildcard that is left keeps the outer SELECT from knowing the
  // CTE's column names: then every value a filter reads is a hidden item of its own.
  const bool star = std::ranges::any_of(inner_select->projection, [&](const sqlkit::SelectItem& item) {
    return is_multi_column_item(item, context.dialect);
  });
  auto read_columns = [&](sqlkit::Select& target) -> std::expected<WrapOutput, RewriteError> {
    ensure_projection_aliases(target, inner.order_by);
    name_qualified_columns(target, context.dialect);
    if (star) return WrapOutput{};
    return wrap_output_columns(target, WHAT, context.dialect, *context.names);
  };

  // In a grouped SELECT the limit picks groups, and in a SELECT DISTINCT distinct rows: a check that
  // reads single rows cannot be made on them. It checks the rows before they are grouped or made
  // distinct, as in any aggregating scope. Under DISTINCT a check that reads only returned columns is
  // made on the rows the limit picks; any other policy is refused (a hidden column would change which
  // rows are distinct).
  const bool distinct = !aggregating && inner_select->distinct && !inner_select->distinct->on_form;
  // A window function reads the rows around each row (lag, a running sum, a row number, QUALIFY over
  // them): the rows are checked before the windows see them, and no check is left for after them.
  const bool windowed = select_has_window_calls(*inner_select) || order_by_has_window_call(inner);
  // A kill check of a SELECT DISTINCT that reads columns it does not return is made on the rows of each
  // distinct row the limit picks: the SELECT becomes the same SELECT grouped by its items, and each group
  // carries whether all its rows pass.
  bool group_distinct = false;
  if (aggregating || distinct || windowed) {
    std::optional<LimitedOutput> returned;
    // What `returned` reads.
    std::optional<sqlkit::Select> probe_select;
    WrapOutput probe_columns;
    if (distinct) {
      probe_select = *inner_select;
      auto probed = read_columns(*probe_select);
      if (!probed) return std::unexpected(std::move(probed.error()));
      probe_columns = std::move(*probed);
      returned = wrapped_limited_output(*probe_select, probe_columns);
      if (star) returned.emplace();
    }
    std::vector<PolicyResolutionAction> kept;
    for (PolicyResolutionAction& action : actions) {
      if (returned && !windowed) {
        // The probe's names are handed out by a copy: none of them is printed.
        NameAllocator scratch = *context.names;
        HiddenItems probe(scratch);
        rewrite_filter_for_outer(action.filter, *returned, *context.registry, probe);
        if (probe.size() == 0) {
          kept.push_back(std::move(action));
          continue;
        }
      }
      // A kill check reads the rows (groups) the limit picks, where each carries whether its rows pass; in a
      // SELECT with windows, every row (group) the windows read, as a window over them.
      if (is_kill(action) && !action.on_output_rows) {
        group_distinct = group_distinct || (distinct && !windowed);
        auto pass = kill_pass_condition(action, aggregating || (distinct && !windowed), *context.registry);
        if (!pass) return std::unexpected(std::move(pass.error()));
        if (!context.dialect.plans_subqueries_in_aggregate_arguments() && reads_subquery(*pass))
          return std::unexpected(kill_subquery_refusal(action.concerns(), context.dialect));
        action.filter = windowed ? every_row_passes(std::move(*pass)) : std::move(*pass);
        kept.push_back(std::move(action));
        continue;
      }
      auto check = take_pre_grouping_check(action, *context.registry);
      if (!check) return std::unexpected(std::move(check.error()));
      if (check->rows && action.kind == PolicyResolutionAction::Kind::Ui) {
        // The person is asked about each failing row that can change the answer, before the conditions that
        // decide on more than the row (a subquery, an outer join's NULL test) can drop it.
        RowFilters filters = split_row_filters(*inner_select, written_where, *check->rows, failing);
        put_row_check(*inner_select, std::move(filters), std::move(*check->rows), sqlkit::BoolLit{false},
                      context.dialect, *context.names);
      } else if (check->rows) {
        add_filter(*inner_select, std::move(*check->rows), false);
      }
      if (!check->keep) continue;
      if ((aggregating || windowed) && !action.source_rows.empty()) {
        if (auto done = apply_source_row_resolution(*inner_select, action, context); !done)
          return std::unexpected(std::move(done.error()));
        continue;
      }
      if (windowed) {
        // A relation check's flag is computed over every row the windows read (below).
        if (action.kind == PolicyResolutionAction::Kind::RelationUdf && !action.on_output_rows) {
          kept.push_back(std::move(action));
          continue;
        }
        return refuse_statement(fmt::format("{} of a SELECT with window functions cannot check a policy after "
                                            "its windows: {}", WHAT, sql::render_expr(action.filter)));
      }
      if (distinct)
        return refuse_statement(
            fmt::format("{} of a SELECT DISTINCT cannot check a policy on columns it does not return: {}", WHAT,
                        sql::render_expr(action.filter)));
      kept.push_back(std::move(action));
    }
    actions = std::move(kept);
  }
  if (actions.empty()) return inner;
  if (group_distinct && star)
    return refuse_statement(fmt::format(
        "{} of a SELECT DISTINCT cannot check a policy on columns it does not return under a wildcard that the "
        "catalog cannot expand",
        WHAT));
  const bool grouped = aggregating || group_distinct;

  auto named = read_columns(*inner_select);
  if (!named) return std::unexpected(std::move(named.error()));
  WrapOutput columns = std::move(*named);
  // The output is looked up only for the columns the filters read.
  LimitedOutput output = [&] {
    absl::flat_hash_set<std::string> read_by_filters;
    for (const PolicyResolutionAction& action : actions)
      walk_exprs_pruned(action.filter, [&](const sqlkit::Expr& e) {
        if (auto reference = column_name_of(e)) read_by_filters.insert(std::move(reference->column));
        return true;
      });
    return wrapped_limited_output(*inner_select, columns, &read_by_filters);
  }();
  output.aggregating = grouped;

  HiddenItems hidden(*context.names);
  // A RELATION UDF policy judges the rows the limit picked (and, in a SELECT with windows, every row they
  // read): its violation flag reads the CTE like the other checks.
  auto relation = relation_udf_action(actions);
  if (!relation) return std::unexpected(std::move(relation.error()));
  std::optional<std::pair<sqlkit::Expr, std::string>> relation_check;
  if (*relation) {
    if (auto placed = check_relation_resolution_place(limited, context, **relation); !placed)
      return std::unexpected(std::move(placed.error()));
    // The flag reads the rows the limit picks: a row that HAVING or a condition deciding on more than the row
    // rejects, or a row of a group the limit does not pick that can move its group among those it picks,
    // would change the answer unseen.
    auto unseen = unseen_beside_picked((*relation)->filter);
    if (!unseen) return std::unexpected(std::move(unseen.error()));
    if (*unseen)
      return refuse_statement(fmt::format("{}: {}", RELATION_UNSEEN_ROWS, (*relation)->concerns()));
    auto violation = scope_violation((*relation)->filter, aggregating, *context.registry);
    if (!violation) return std::unexpected(std::move(violation.error()));
    if (windowed) {
      // Whether any row the windows read violates, on each row, as one hidden item of the inner SELECT.
      const std::string& alias = hidden.alias_for("relation::", any_row_true(std::move(*violation), true),
                                                  sql::lumaret_filter_temp_column("relation"));
      relation_check.emplace(sqlkit::Expr(alias_ident(alias)), (*relation)->function);
    } else {
      relation_check.emplace(rewrite_filter_for_outer(std::move(*violation), output, *context.registry, hidden),
                             (*relation)->function);
    }
  }
  std::erase_if(actions, [](const PolicyResolutionAction& action) {
    return action.kind == PolicyResolutionAction::Kind::RelationUdf;
  });
  for (PolicyResolutionAction& action : actions) {
    // Over the windows' rows: the inner SELECT computes it, as a hidden item.
    if (windowed && is_kill(action) && !action.on_output_rows) {
      // A value over every row (group), never one the GROUP BY must group.
      const std::string key = fmt::format("{}kill::{}", AGGREGATE_KEY, hidden.size());
      action.filter = alias_ident(hidden.alias_for(key, action.filter, sql::lumaret_filter_temp_column("kill")));
      continue;
    }
    action.filter = rewrite_filter_for_outer(std::move(action.filter), output, *context.registry, hidden);
  }

  std::vector<HiddenItems::Entry> entries = hidden.take_entries();
  // GROUP BY ALL groups by every item that does not aggregate: a hidden column would change the groups.
  if (inner_select->group_by.all &&
      std::ranges::any_of(entries, [](const HiddenItems::Entry& e) { return !e.key.starts_with(AGGREGATE_KEY); }))
    return refuse_statement(fmt::format("{} cannot add hidden filter columns to GROUP BY ALL", WHAT));
  // In a grouped SELECT a hidden column must be one that the GROUP BY groups (as written there).
  if (grouped)
    for (const HiddenItems::Entry& entry : entries)
      if (!entry.key.starts_with(AGGREGATE_KEY) && std::ranges::find(inner_select->group_by.exprs, entry.expr) ==
                                                       inner_select->group_by.exprs.end())
        return refuse_statement(fmt::format("{} of a grouped SELECT cannot read {}, which its GROUP BY does not group",
                                            WHAT, sql::render_expr(entry.expr)));

  sqlkit::Select outer;
  std::vector<sqlkit::Ident> hidden_names;
  for (const HiddenItems::Entry& entry : entries) hidden_names.push_back(alias_ident(entry.alias));
  std::vector<sqlkit::SelectItem> hidden_items;
  for (HiddenItems::Entry& entry : entries)
    hidden_items.emplace_back(sqlkit::ExprWithAlias{std::move(entry.expr), alias_ident(entry.alias)});

  // The outer query returns the rows in the inner query's order: each ORDER BY item reads the output column
  // it names, or else a hidden item. An order it cannot carry (under DISTINCT a hidden item would change
  // which rows are distinct) is refused rather than dropped.
  const std::size_t returned = inner_select->projection.size();
  auto order = order_by_for_wrap(inner.order_by, *inner_select, columns, cte_name, ORDER_COLUMN, *context.names, WHAT, star);
  if (!order) return std::unexpected(std::move(order.error()));
  std::optional<sqlkit::OrderBy> outer_order = std::move(*order);
  for (std::size_t i = returned; i < inner_select->projection.size(); ++i) {
    hidden_names.push_back(select_item_output_ident(inner_select->projection[i]));
    hidden_items.push_back(std::move(inner_select->projection[i]));
  }
  inner_select->projection.resize(returned);
  if (group_distinct) {
    inner_select->distinct.reset();
    for (const sqlkit::SelectItem& item : inner_select->projection)
      inner_select->group_by.exprs.push_back(select_item_expr(item));
  }

  if (star) {
    // The hidden items come first, so that the outer filters read them and not a column of the
    // wildcard's of the same name.
    if (inner.order_by && inner.order_by->all && !hidden_items.empty())
      return refuse_statement(
          fmt::format("{} cannot add hidden filter columns to a query with a wildcard and ORDER BY ALL", WHAT));
    sqlkit::Wildcard rest;
    for (const sqlkit::Ident& name : hidden_names) rest.options.exclude.push_back(sqlkit::ObjectName{{name}});
    outer.projection.emplace_back(std::move(rest));
    put_in_front(*inner_select, std::move(hidden_items), inner_select->projection.size(), &inner.order_by);
  } else {
    outer.projection = restored_columns({}, columns, context.dialect);
    for (sqlkit::SelectItem& item : hidden_items) inner_select->projection.push_back(std::move(item));
  }
  // Not read again: released before the resolutions wrap the outer SELECT, which names its columns again.
  output = LimitedOutput{};
  columns = WrapOutput{};
  outer.from.push_back(sqlkit::TableWithJoins{sql::table_factor(cte_name), {}});
  // A UDF hands back rows that take the places of those it is handed: it resolves the rows the limit
  // returns, the places counted as written.
  const bool hands_rows = std::ranges::any_of(actions, [](const PolicyResolutionAction& action) {
    return action.kind == PolicyResolutionAction::Kind::Udf && !is_kill(action);
  });
  // The function may give a failing row of a SELECT DISTINCT the value of another row the limit picked: the
  // rows it hands back are distinct as the query's are (the UDF wrap returns them through a DISTINCT).
  if (hands_rows && distinct && !group_distinct && hidden_names.empty()) outer.distinct = inner_select->distinct;
  if (auto done = apply_policy_resolution_actions(outer, std::move(actions), false, context, true); !done)
    return std::unexpected(std::move(done.error()));

  // A row that OFFSET skips decides which rows follow it: the CTE keeps the rows up to the limit's last,
  // so that the resolutions meet the skipped ones too, and the wrapper skips them.
  std::optional<SkippedRows> skipped = hands_rows ? std::nullopt : skipped_rows_outside(inner);
  if (!skipped && inner.offset)
    return refuse_statement(fmt::format(
        "{}: a KILL, UDF, RELATION UDF or UI check under an OFFSET that is not a whole number written out, or "
        "beside a UDF policy (which resolves the rows the limit returns), would not meet the rows the OFFSET "
        "skips, which decide the answer",
        WHAT));
  std::vector<sqlkit::Cte> ctes;
  ctes.push_back(sql::cte(cte_name, std::move(inner)));
  sqlkit::Query wrapper = sql::with_ctes(std::move(ctes), sqlkit::SetExpr(std::move(outer)));
  wrapper.order_by = std::move(outer_order);
  if (auto done = remap_query_order_by_after_kill_wrap(wrapper, *context.names, context.dialect); !done)
    return std::unexpected(std::move(done.error()));
  if (relation_check) {
    auto checked = wrap_query_with_relation_resolution(std::move(wrapper), std::move(relation_check->first),
                                                       relation_check->second, *context.names, context.dialect);
    if (!checked) return std::unexpected(std::move(checked.error()));
    wrapper = std::move(*checked);
  }
  // Skipped around every check, so that each meets the skipped rows.
  if (skipped) {
    wrapper.offset = std::move(skipped->offset);
    wrapper.limit = std::move(skipped->limit);
    if (skipped->fetch) wrapper.fetch = std::move(*skipped->fetch);
  }
  return wrapper;
}

std::expected<bool, RewriteError> wrap_limited_policy_query(const LumaretRewriter& engine, sqlkit::Query& query,
                                                            const RewriteContext& context) {
  if (context.limit_inner_pass || (!query.limit && !query.offset && !query.fetch)) return false;
  const auto* select = query.body->get_if<sqlkit::Select>();
  // A SELECT producing the rows an INSERT writes may be checked for tables it reads only below it.
  const bool checked_rows = context.writes_rows && context.insert_target && !context.insert_target->checks.empty();
  if (!select || !(checked_rows || select_has_applicable_policy(engine, *select))) return false;

  sqlkit::Query inner = std::move(query);
  auto* inner_select = inner.body->get_if<sqlkit::Select>();
  expand_wildcards(*inner_select, engine.catalog);
  if (context.dialect != SqlDialect::DuckDb &&
      std::ranges::any_of(inner_select->projection,
                          [&](const sqlkit::SelectItem& item) { return is_multi_column_item(item, context.dialect); }))
    return refuse_statement(fmt::format(
        "{} do not support wildcards that the catalog cannot expand when hidden filter columns are required", WHAT));
  // Planned on the SELECT as written, before the inner pass: that pass may move a table behind a filtered
  // derived table. Where every live policy is a REMOVE policy, the inner pass enforces them all and the
  // wrapper has nothing to plan.
  std::expected<SelectScopeActions, RewriteError> planned;
  if (engine.store.remove_count() != engine.store.active_count())
    planned = plan_select_scope_actions(engine, *inner_select, context, true);
  if (!planned) return std::unexpected(std::move(planned.error()));
  RewriteContext inner_context = context;
  inner_context.limit_inner_pass = true;
  if (auto done = rewrite_query_body(engine, inner, inner_context); !done)
    return std::unexpected(std::move(done.error()));
  const std::string cte_name = context.names->unused(context.limited_cte_name);
  auto wrapped = build_limited_policy_wrapper(engine, std::move(inner), std::move(*planned), context, cte_name, query);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  query = std::move(*wrapped);
  return true;
}

std::expected<std::optional<std::string>, RewriteError> try_render_limited_policy_wrapper(
    const LumaretRewriter& engine, sqlkit::Statement& statement, const RewriteOptions& options,
    std::string_view cte_name, const StatementAnalysis* analysis) {
  auto* query = statement.get_if<sqlkit::Query>();
  if (!query || (!query->limit && !query->offset && !query->fetch)) return std::nullopt;
  const auto* select = query->body->get_if<sqlkit::Select>();
  if (!select || !select_has_applicable_policy(engine, *select)) return std::nullopt;
  PartialPushScope scope{nullptr, {}, cte_name};
  if (auto done = rewrite_statement_full_push(engine, statement, options, analysis, &scope); !done)
    return std::unexpected(std::move(done.error()));
  auto text = render_read_statement(statement, options.dialect.value_or(engine.dialect));
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

}  // namespace lumaret::rewriter
