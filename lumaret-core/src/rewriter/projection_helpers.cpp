#include "rewriter/projection_helpers.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "rewriter/aggregates.hpp"
#include "rewriter/helpers.hpp"
#include "rewriter/plan/actions.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/rewriter.hpp"
#include "rewriter/scopes.hpp"
#include "sql/expr_walk.hpp"
#include "sql/render.hpp"
#include "text.hpp"

namespace lumaret::rewriter {

namespace {

constexpr std::string_view UNPROJECTED_GROUP_BY =
    "partial-push requires GROUP BY expressions to be projected in SELECT with stable output names";

// The item of the same expression as `key`, named by its alias, its column's name or its SQL text.
std::optional<GroupByJoinSpec> same_expression(const sqlkit::Select& select, const sqlkit::Expr& key) {
  for (const sqlkit::SelectItem& item : select.projection) {
    const sqlkit::Expr* expr = select_item_expr_if(item);
    if (!expr || *expr != key) continue;
    const sqlkit::Ident* name = select_item_name_ident(item);
    return GroupByJoinSpec{name ? name->value : sql::render_expr(key), *expr};
  }
  return std::nullopt;
}

// The item whose output name the bare name `key` is, under that name as written.
std::optional<GroupByJoinSpec> same_name(const sqlkit::Select& select, const sqlkit::Ident& key) {
  for (const sqlkit::SelectItem& item : select.projection) {
    const sqlkit::Ident* name = select_item_name_ident(item);
    if (name && ascii_lower(name->value) == ascii_lower(key.value))
      return GroupByJoinSpec{key.value, select_item_expr(item)};
  }
  return std::nullopt;
}

// The item that `GROUP BY k` names by its position k (from 1), under its name.
std::optional<GroupByJoinSpec> same_position(const sqlkit::Select& select, std::size_t position) {
  if (position == 0 || position > select.projection.size()) return std::nullopt;
  const sqlkit::SelectItem& item = select.projection[position - 1];
  const sqlkit::Expr* expr = select_item_expr_if(item);
  if (!expr) return std::nullopt;
  const sqlkit::Ident* name = select_item_name_ident(item);
  return GroupByJoinSpec{name ? name->value : sql::render_expr(*expr), *expr};
}

// One key as the GROUP BY writes it: a position, an expression, or the output name of an item.
std::optional<GroupByJoinSpec> key_spec(const sqlkit::Select& select, const sqlkit::Expr& key, bool positions) {
  if (auto position = positional_group_key(key)) {
    if (!positions) return std::nullopt;
    return same_position(select, *position);
  }
  std::optional<GroupByJoinSpec> spec = same_expression(select, key);
  if (const auto* ident = key.get_if<sqlkit::Ident>(); !spec && ident) spec = same_name(select, *ident);
  return spec;
}

// The sets of a ROLLUP, CUBE or GROUPING SETS key; none for a plain key.
const std::vector<std::vector<sqlkit::Expr>>* grouping_sets_of(const sqlkit::Expr& key) {
  if (const auto* sets = key.get_if<sqlkit::GroupingSets>()) return &sets->sets;
  if (const auto* rollup = key.get_if<sqlkit::Rollup>()) return &rollup->sets;
  if (const auto* cube = key.get_if<sqlkit::Cube>()) return &cube->sets;
  return nullptr;
}

}  // namespace

std::optional<std::size_t> positional_group_key(const sqlkit::Expr& key) {
  const auto* number = key.get_if<sqlkit::NumberLit>();
  if (!number || number->text.empty() ||
      !std::ranges::all_of(number->text, [](char c) { return c >= '0' && c <= '9'; }) || number->text.size() > 9)
    return std::nullopt;
  return static_cast<std::size_t>(std::stoul(number->text));
}

std::expected<std::vector<GroupByJoinSpec>, RewriteError> group_by_join_specs(const sqlkit::Select& select) {
  std::vector<GroupByJoinSpec> specs;
  if (!select.group_by.modifiers.empty() || select.group_by.all)
    return refuse_statement(std::string(UNPROJECTED_GROUP_BY));
  absl::flat_hash_set<std::string> seen;
  auto add = [&](const sqlkit::Expr& key, bool positions) -> bool {
    std::optional<GroupByJoinSpec> spec = key_spec(select, key, positions);
    if (!spec) return false;
    if (seen.insert(ascii_lower(spec->name)).second) specs.push_back(std::move(*spec));
    return true;
  };
  for (const sqlkit::Expr& key : select.group_by.exprs) {
    // Each grouping set groups by some of its keys: every key it names is a key of the join, NULL where a
    // set leaves it out.
    if (const auto* sets = grouping_sets_of(key)) {
      for (const std::vector<sqlkit::Expr>& set : *sets)
        for (const sqlkit::Expr& member : set)
          if (!add(member, false)) return refuse_statement(std::string(UNPROJECTED_GROUP_BY));
      continue;
    }
    if (!add(key, true)) return refuse_statement(std::string(UNPROJECTED_GROUP_BY));
  }
  return specs;
}

std::expected<void, RewriteError> name_group_by_all(sqlkit::Select& select, const AggregateRegistry& registry) {
  if (!select.group_by.all) return {};
  std::vector<sqlkit::Expr> keys;
  for (std::size_t i = 0; i < select.projection.size(); ++i) {
    // An item whose grouping DuckDB's reading could decide otherwise (a wildcard, a window, a subquery, a
    // function of no column) is not guessed at.
    const sqlkit::Expr* expr = select_item_expr_if(select.projection[i]);
    if (!expr || expr_contains_window_call(*expr) || contains_subquery(*expr))
      return refuse_statement("partial-push does not support GROUP BY ALL over a wildcard, a window or a subquery");
    if (registry.expr_contains_aggregate(*expr)) continue;
    bool columns = false;
    bool calls = false;
    sql::walk_exprs(*expr, [&](const sqlkit::Expr& e) {
      columns = columns || e.is<sqlkit::Ident>() || e.is<sqlkit::CompoundIdentifier>();
      calls = calls || e.is<sqlkit::Function>();
      return true;
    });
    // A constant is no key of GROUP BY ALL.
    if (!columns && calls)
      return refuse_statement("partial-push does not support GROUP BY ALL over a function of no column");
    if (columns) keys.push_back(sqlkit::Expr(sqlkit::NumberLit{std::to_string(i + 1)}));
  }
  select.group_by.all = false;
  select.group_by.exprs = std::move(keys);
  return {};
}

std::vector<sqlkit::Expr> grouping_set_keys(const sqlkit::Select& select) {
  if (std::ranges::none_of(select.group_by.exprs, [](const sqlkit::Expr& key) { return grouping_sets_of(key); }))
    return {};
  std::vector<sqlkit::Expr> keys;
  auto add = [&](const sqlkit::Expr& key) {
    if (std::ranges::find(keys, key) == keys.end()) keys.push_back(key);
  };
  for (const sqlkit::Expr& key : select.group_by.exprs) {
    if (const auto* sets = grouping_sets_of(key)) {
      for (const std::vector<sqlkit::Expr>& set : *sets)
        for (const sqlkit::Expr& member : set) add(member);
    } else {
      add(key);
    }
  }
  return keys;
}

std::expected<void, RewriteError> apply_policy_having(const LumaretRewriter& engine, sqlkit::Select& select,
                                                      const PolicyIdSet& handled) {
  TableScope scope = TableScope::from_select(select);
  // The statement's dialect and aggregates: the filters are lowered into the dialect the SELECT is printed in.
  RewriteContext context;
  context.registry = &engine.registry;
  context.dialect = engine.dialect;
  auto planned = plan_policy_filter_actions(engine.store, engine.catalog, nullptr, select, scope.direct_tables,
                                            std::nullopt, context, true, {}, handled);
  if (!planned) return std::unexpected(std::move(planned.error()));
  return apply_policy_resolution_actions(select, std::move(planned->first), true, context);
}

}  // namespace lumaret::rewriter
