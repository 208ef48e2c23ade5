#include "rewriter/projection_helpers.hpp"

#include <optional>
#include <utility>

#include "rewriter/plan/actions.hpp"
#include "rewriter/projection.hpp"
#include "rewriter/rewriter.hpp"
#include "rewriter/scopes.hpp"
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

}  // namespace

std::expected<std::vector<GroupByJoinSpec>, RewriteError> group_by_join_specs(const sqlkit::Select& select) {
  std::vector<GroupByJoinSpec> specs;
  if (select.group_by.all) return specs;
  if (!select.group_by.modifiers.empty()) return refuse_statement(std::string(UNPROJECTED_GROUP_BY));
  for (const sqlkit::Expr& key : select.group_by.exprs) {
    std::optional<GroupByJoinSpec> spec = same_expression(select, key);
    if (const auto* ident = key.get_if<sqlkit::Ident>(); !spec && ident) spec = same_name(select, *ident);
    if (!spec) return refuse_statement(std::string(UNPROJECTED_GROUP_BY));
    specs.push_back(std::move(*spec));
  }
  return specs;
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
