#include "rewriter/plan/scope_plan.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "rewriter/aggregates.hpp"
#include "rewriter/expr.hpp"
#include "rewriter/insert_target.hpp"
#include "rewriter/policy_filters.hpp"
#include "rewriter/projection.hpp"

namespace lumaret::rewriter {

namespace {

using sqlkit::JoinKind;

bool is_plain_inner(const sqlkit::Join& join) {
  return join.kind == JoinKind::Inner && join.strictness == sqlkit::JoinStrictness::None;
}

sqlkit::Expr* on_condition(sqlkit::Join& join) {
  auto* on = std::get_if<sqlkit::JoinOn>(&join.constraint);
  return on ? &on->expr : nullptr;
}
bool has_on(const sqlkit::Join& join) { return std::holds_alternative<sqlkit::JoinOn>(join.constraint); }

bool kind_in(const sqlkit::Join& join, std::initializer_list<JoinKind> kinds) {
  return std::ranges::find(kinds, join.kind) != kinds.end();
}

// A join whose row matching is not that of a plain inner or outer join: rows cannot be filtered after it
// as if they had been filtered before.
bool is_special_join(const sqlkit::Join& join) {
  return join.strictness != sqlkit::JoinStrictness::None ||
         kind_in(join, {JoinKind::Positional, JoinKind::ArrayJoin, JoinKind::LeftArrayJoin, JoinKind::CrossApply,
                        JoinKind::OuterApply});
}

// Plans the push-down of the single-source REMOVE policies that may be pushed onto a joined table.
class PushdownPlanner {
 public:
  PushdownPlanner(const PolicyStore& store, RewriteStatsCell* stats, const sqlkit::Select& select,
                  const RewriteContext& context, bool aggregate_scope, SelectRewritePlan& plan)
      : store_(store), stats_(stats), select_(select), context_(context), aggregate_scope_(aggregate_scope),
        plan_(plan), occurrences_(select_table_occurrences(select)), join_tests_(select) {
    for (std::size_t n = 0; n < occurrences_.size(); ++n) {
      const FactorPath& path = occurrences_[n].path;
      if (path.positions.size() == 1) top_level_.try_emplace({path.from_index, path.positions.front()}, n);
    }
    items_.reserve(select.from.size());
    for (const sqlkit::TableWithJoins& item : select.from) {
      ItemJoins summary;
      for (std::size_t k = 0; k < item.joins.size(); ++k) {
        summary.special = summary.special || is_special_join(item.joins[k]);
        if (kind_in(item.joins[k], {JoinKind::Right, JoinKind::Full, JoinKind::RightSemi, JoinKind::RightAnti}))
          summary.last_extending = k;
      }
      items_.push_back(summary);
    }
  }

  const std::vector<TableOccurrence>& occurrences() const { return occurrences_; }

  // FULL OUTER and ANTI joins: the tables on their sides become filtered derived tables.
  std::expected<void, RewriteError> outer_and_anti_joins() {
    for (std::size_t i = 0; i < select_.from.size(); ++i) {
      const auto& joins = select_.from[i].joins;
      bool relation_target = std::ranges::any_of(joins, [](const sqlkit::Join& j) {
        return kind_in(j, {JoinKind::Full, JoinKind::RightAnti});
      });
      if (relation_target)
        if (auto done = wrap(i, 0); !done) return done;
      for (std::size_t k = 0; k < joins.size(); ++k)
        if (kind_in(joins[k], {JoinKind::Full, JoinKind::Anti, JoinKind::LeftAnti}))
          if (auto done = wrap(i, k + 1); !done) return done;
    }
    return {};
  }

  // Inner chains: the first table's filter into WHERE; ON joins: the joined (or, for RIGHT joins, the
  // first) table's filter into the ON condition.
  std::expected<void, RewriteError> joins_with_conditions() {
    for (std::size_t i = 0; i < select_.from.size(); ++i) {
      const auto& joins = select_.from[i].joins;
      if (joins.empty()) continue;
      if (std::ranges::all_of(joins, is_plain_inner)) {
        auto done = each_filter(i, 0, true, [&](sqlkit::Expr filter) { plan_.where_filters.push_back(std::move(filter)); });
        if (!done) return done;
      }
      // The first table is filtered in the ON condition of the first join that may extend it with NULLs;
      // a later join's condition would drop the rows an earlier RIGHT join extended.
      auto extends_first = [](const sqlkit::Join& join) {
        return kind_in(join, {JoinKind::Right, JoinKind::Full, JoinKind::RightSemi, JoinKind::RightAnti});
      };
      bool extended_before = false;  // an earlier join extends the first table
      for (std::size_t k = 0; k < joins.size(); ++k) {
        const sqlkit::Join& join = joins[k];
        const bool earlier_extends = std::exchange(extended_before, extended_before || extends_first(join));
        if (!has_on(join) || join.strictness != sqlkit::JoinStrictness::None) continue;
        std::size_t position = 0;
        if (kind_in(join, {JoinKind::Inner, JoinKind::Left, JoinKind::Semi, JoinKind::LeftSemi})) position = k + 1;
        else if (!kind_in(join, {JoinKind::Right, JoinKind::RightSemi}) || earlier_extends)
          continue;
        auto done = each_filter(i, position, true, [&](sqlkit::Expr filter) {
          plan_.join_on_filters.push_back({std::move(filter), i, k});
        });
        if (!done) return done;
      }
    }
    return {};
  }

  // Every other table whose rows a join cannot filter afterwards (the NULL-extended or filtering side of
  // a join without ON condition, the tables of special joins and of parenthesised joins) becomes a
  // filtered derived table too, so that each of its occurrences is constrained where it is read.
  std::expected<void, RewriteError> remaining_join_sides() {
    for (std::size_t n = 0; n < occurrences_.size(); ++n) {
      if (covered_.contains(n) || !needs_own_filter(occurrences_[n])) continue;
      if (auto done = wrap_occurrence(n); !done) return done;
    }
    return {};
  }

  // The policies all of whose table's occurrences got a filter, and per policy the occurrences that did.
  void record_fully_pushed() {
    absl::flat_hash_map<TableKey, std::size_t> occurrence_count;
    for (const TableOccurrence& occurrence : occurrences_) ++occurrence_count[occurrence.key];
    for (const auto& [id, constrained] : constrained_) {
      for (std::size_t n : constrained) plan_.pushed_occurrences[id].push_back(occurrences_[n].path);
      const CompiledPolicy* compiled = store_.live_policy(id);
      if (!compiled || compiled->source_keys.empty()) continue;
      const TableKey& key = compiled->source_keys.front();
      // Every occurrence of the table is among the constrained ones.
      const auto constrained_of_key =
          std::ranges::count_if(constrained, [&](std::size_t n) { return occurrences_[n].key == key; });
      auto total = occurrence_count.find(key);
      if (total == occurrence_count.end() || static_cast<std::size_t>(constrained_of_key) == total->second)
        plan_.pushed_policy_ids.insert(id);
    }
  }

 private:
  std::optional<std::size_t> occurrence_at(std::size_t from_index, std::size_t position) const {
    auto found = top_level_.find({from_index, position});
    if (found == top_level_.end()) return std::nullopt;
    return found->second;
  }

  // In a SELECT that groups, the rows of a table whose columns the groups see are checked per group when
  // the policy aggregates (HAVING, whatever the join): only the tables a SEMI or ANTI join merely tests
  // get an aggregating policy's row-level filter pushed down.
  std::vector<std::size_t> candidates(const TableOccurrence& occurrence) const {
    std::vector<std::size_t> ids = store_.join_pushdown_candidates(occurrence.key);
    const bool grouped = aggregate_scope_ && !join_tests_.tested_only(occurrence.path);
    std::erase_if(ids, [&](std::size_t id) {
      if (context_.derived_policy_ids.contains(id)) return true;
      const CompiledPolicy* compiled = store_.live_policy(id);
      return grouped && compiled && policy_constraint_aggregates(*compiled, *context_.registry);
    });
    return ids;
  }

  // Builds the filter of every push-down candidate of the occurrence and hands it to `sink`. A policy with
  // dimensions reads them through subqueries, which the database may not evaluate in the condition of an
  // outer or semi join: its filter makes the occurrence a filtered derived table instead.
  template <class Sink>
  std::expected<void, RewriteError> each_filter_of(std::size_t n, bool with_alias, Sink&& sink) {
    const TableOccurrence& occurrence = occurrences_[n];
    for (std::size_t id : candidates(occurrence)) {
      const CompiledPolicy* compiled = store_.live_policy(id);
      if (!compiled) continue;
      const PolicyIr& policy = compiled->policy;
      const bool dimensions = !policy.dimension_tables.empty() || !policy.dimension_queries.empty();
      ConstraintExprCtx source{store_, id, stats_};
      // Filtered as a derived table of its own, the table is read by its own name.
      std::optional<std::string> alias = with_alias && !dimensions ? read_as(occurrence) : occurrence.own_name;
      auto filter = join_pushdown_expr(policy, source, occurrence.name, alias, context_);
      if (!filter) return std::unexpected(std::move(filter.error()));
      if (dimensions) plan_.table_factor_filters.push_back({occurrence.path, std::move(*filter)});
      else sink(std::move(*filter));
      constrained_[id].insert(n);
      covered_.insert(n);
    }
    return {};
  }

  template <class Sink>
  std::expected<void, RewriteError> each_filter(std::size_t from_index, std::size_t position, bool with_alias,
                                                Sink&& sink) {
    std::optional<std::size_t> n = occurrence_at(from_index, position);
    if (!n) return {};
    return each_filter_of(*n, with_alias, std::forward<Sink>(sink));
  }

  std::expected<void, RewriteError> wrap_occurrence(std::size_t n) {
    std::vector<sqlkit::Expr> filters;
    auto done = each_filter_of(n, false, [&](sqlkit::Expr filter) { filters.push_back(std::move(filter)); });
    if (!done) return done;
    for (sqlkit::Expr& filter : filters)
      plan_.table_factor_filters.push_back({occurrences_[n].path, std::move(filter)});
    return {};
  }

  std::expected<void, RewriteError> wrap(std::size_t from_index, std::size_t position) {
    std::optional<std::size_t> n = occurrence_at(from_index, position);
    if (!n) return {};
    return wrap_occurrence(*n);
  }

  bool needs_own_filter(const TableOccurrence& occurrence) const {
    if (occurrence.in_nested_join) return true;
    const ItemJoins& item = items_[occurrence.path.from_index];
    const auto& joins = select_.from[occurrence.path.from_index].joins;
    std::size_t position = occurrence.path.positions.front();
    if (item.special) return true;
    if (position > 0) {
      const sqlkit::Join& own = joins[position - 1];
      if (!kind_in(own, {JoinKind::Inner, JoinKind::Cross})) return true;
    }
    // A later RIGHT or FULL join extends this side with NULLs; a later RIGHT SEMI or ANTI join filters
    // by it.
    return item.last_extending && *item.last_extending >= position;
  }

  const PolicyStore& store_;
  RewriteStatsCell* stats_;
  const sqlkit::Select& select_;
  const RewriteContext& context_;
  bool aggregate_scope_;
  SelectRewritePlan& plan_;
  std::vector<TableOccurrence> occurrences_;
  JoinTests join_tests_;
  // The occurrence at each top-level (FROM item, position).
  absl::flat_hash_map<std::pair<std::size_t, std::size_t>, std::size_t> top_level_;
  // Per FROM item, what the checks of its relations read of its joins.
  struct ItemJoins {
    bool special = false;  // one of its joins is special (`is_special_join`)
    std::optional<std::size_t> last_extending;  // its last RIGHT, FULL, RIGHT SEMI or RIGHT ANTI join
  };
  std::vector<ItemJoins> items_;
  // Per policy, the occurrences that got one of its filters; and every occurrence that got any.
  absl::flat_hash_map<std::size_t, absl::flat_hash_set<std::size_t>> constrained_;
  absl::flat_hash_set<std::size_t> covered_;
};

// A FROM item whose multi-source filter may go into the ON condition of its last join.
bool is_inner_chain_with_condition(const sqlkit::TableWithJoins& item) {
  return !item.joins.empty() && std::ranges::all_of(item.joins, is_plain_inner) && has_on(item.joins.back());
}

// Multi-source REMOVE policies whose row-level form can go into the ON condition of an inner-join chain
// that reads each of their sources exactly once.
std::expected<void, RewriteError> plan_scan_filters(const PolicyStore& store, RewriteStatsCell* stats,
                                                    const sqlkit::Select& select, const SelectAnalysis& analysis,
                                                    bool grouped, const std::vector<TableOccurrence>& occurrences,
                                                    const RewriteContext& context, SelectRewritePlan& plan) {
  for (std::size_t id : store.candidate_ids_for_tables(analysis.scope.direct_tables)) {
    if (plan.pushed_policy_ids.contains(id) || context.derived_policy_ids.contains(id)) continue;
    const CompiledPolicy* compiled = store.live_policy(id);
    if (!compiled) continue;
    const PolicyIr& policy = compiled->policy;
    if (policy.on_fail.kind() != Resolution::Kind::Remove || !policy.required_sources.empty() || policy.sink ||
        compiled->names_output || policy.sources.size() < 2)
      continue;
    auto expr = ConstraintExprCtx{store, id, stats}.expr(policy.constraint);
    if (!expr) return std::unexpected(std::move(expr.error()));
    if (!non_distributive_aggregates(*expr, *context.registry).empty()) continue;
    // A SELECT that groups checks an aggregating constraint per group.
    if (grouped && context.registry->expr_contains_aggregate(*expr)) continue;

    // Each source read exactly once, directly in one FROM item.
    std::optional<std::size_t> item_index;
    AliasByBase aliases;
    bool single_reads = true;
    for (const TableKey& key : compiled->source_keys) {
      std::vector<const TableOccurrence*> found = occurrences_of(occurrences, key);
      if (found.size() != 1 || found.front()->in_nested_join ||
          (item_index && *item_index != found.front()->path.from_index)) {
        single_reads = false;
        break;
      }
      item_index = found.front()->path.from_index;
      aliases.insert(std::string_view(key.as_str()), read_as(*found.front()));
    }
    if (!single_reads || !item_index || !is_inner_chain_with_condition(select.from[*item_index])) continue;

    auto filter = multi_source_scan_expr(std::move(*expr), policy, aliases, context);
    if (!filter) return std::unexpected(std::move(filter.error()));
    if (!*filter) continue;
    plan.scan_filters.push_back({std::move(**filter), *item_index, id});
    plan.pushed_policy_ids.insert(id);
  }
  return {};
}

std::expected<void, RewriteError> misfit(std::string_view what) {
  return std::unexpected(RewriteError::invariant_violation(std::string(what) + " does not fit its SELECT"));
}

}  // namespace

std::expected<SelectRewritePlan, RewriteError> plan_select_rewrite(const PolicyStore& store,
                                                                   const TableCatalog& catalog,
                                                                   RewriteStatsCell* stats, sqlkit::Select& select,
                                                                   const SelectAnalysis& analysis,
                                                                   const RewriteContext& context,
                                                                   const PolicyIdSet& exists_handled) {
  SelectRewritePlan plan;
  // A SELECT that groups, or shows aggregates over windows of its rows, checks an aggregating policy over
  // those groups and windows: its filters keep their aggregates and are not pushed onto the rows.
  const bool grouped = analysis.is_aggregation || !scope_aggregate_windows(select, context).empty();
  PushdownPlanner pushdown(store, stats, select, context, grouped, plan);
  if ((analysis.has_full_outer_join || analysis.has_anti_join) && store.active_count() > 0)
    if (auto done = pushdown.outer_and_anti_joins(); !done) return std::unexpected(std::move(done.error()));
  if (auto done = pushdown.joins_with_conditions(); !done) return std::unexpected(std::move(done.error()));
  if (auto done = pushdown.remaining_join_sides(); !done) return std::unexpected(std::move(done.error()));
  pushdown.record_fully_pushed();
  if (auto done = plan_scan_filters(store, stats, select, analysis, grouped, pushdown.occurrences(), context, plan);
      !done)
    return std::unexpected(std::move(done.error()));

  ScopePolicies scope = resolve_select_scope_policies(store, select, analysis.scope.direct_tables, context.sink_table,
                                                      context, plan.pushed_policy_ids, exists_handled);
  plan.diagnostics = std::move(scope.diagnostics);
  if (context.enforced_policy_ids) {
    context.enforced_policy_ids->insert(scope.found_applicable.begin(), scope.found_applicable.end());
    context.enforced_policy_ids->insert(plan.pushed_policy_ids.begin(), plan.pushed_policy_ids.end());
  }
  if (!scope.applicable.empty()) {
    auto actions = build_policy_resolution_actions(store, catalog, stats, select, context, grouped,
                                                   std::move(scope.applicable), plan.diagnostics,
                                                   plan.pushed_occurrences, &pushdown.occurrences());
    if (!actions) return std::unexpected(std::move(actions.error()));
    plan.actions = std::move(*actions);
    plan.diagnostics.emitted_policy_actions = plan.actions.size();
    // A wrap names the columns it returns: the wildcards become the columns the catalog knows them by.
    if (std::ranges::any_of(plan.actions, [](const PolicyResolutionAction& a) {
          return a.kind == PolicyResolutionAction::Kind::Udf && a.source_rows.empty();
        }))
      expand_wildcards(select, catalog);
  }
  return plan;
}

std::expected<void, RewriteError> apply_select_rewrite_plan(sqlkit::Select& select, SelectRewritePlan plan,
                                                            bool aggregate_scope, const RewriteContext& context) {
  // Table-factor filters, one derived table per target, its filters in plan order.
  std::vector<std::pair<FactorPath, std::vector<sqlkit::Expr>>> groups;
  for (TableFactorFilterAction& action : plan.table_factor_filters) {
    auto group = std::ranges::find_if(groups, [&](const auto& g) { return g.first == action.target; });
    if (group == groups.end()) group = groups.insert(groups.end(), {action.target, {}});
    group->second.push_back(std::move(action.filter));
  }
  for (auto& [path, filters] : groups) {
    sqlkit::TableFactor* factor = factor_at(select, path);
    if (!factor) return misfit("a table filter");
    auto wrapped = filter_table_factor(*factor, join_conjuncts(std::move(filters)));
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    if (!*wrapped) return misfit("a table filter");
  }

  for (JoinOnFilterAction& action : plan.join_on_filters) {
    if (action.from_index >= select.from.size() || action.join_index >= select.from[action.from_index].joins.size())
      return misfit("a join filter");
    sqlkit::Expr* on = on_condition(select.from[action.from_index].joins[action.join_index]);
    if (!on) return misfit("a join filter");
    *on = and_expr(std::move(*on), std::move(action.filter));
  }

  for (ScanFilterAction& action : plan.scan_filters) {
    if (action.from_index >= select.from.size() || !is_inner_chain_with_condition(select.from[action.from_index]))
      return misfit("a multi-source filter");
    sqlkit::Expr* on = on_condition(select.from[action.from_index].joins.back());
    *on = and_expr(std::move(*on), std::move(action.filter));
  }

  for (sqlkit::Expr& filter : plan.where_filters) add_filter(select, std::move(filter), false);

  return apply_policy_resolution_actions(select, std::move(plan.actions), aggregate_scope, context);
}

}  // namespace lumaret::rewriter
