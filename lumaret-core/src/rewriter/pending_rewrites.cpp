#include "rewriter/pending_rewrites.hpp"

#include <algorithm>

#include "query_analysis.hpp"
#include "rewriter/aggregates.hpp"
#include "rewriter/policy_filters.hpp"
#include "rewriter/scopes.hpp"
#include "sql/builders.hpp"

namespace lumaret::rewriter {

namespace {

// The constraint's aggregates, all distributive, may be applied again over groups of the derived table's
// own groups: its top operation compares a DuckDB built-in aggregate that is distributive.
bool reaggregation_allowed(const sqlkit::Expr& constraint) {
  const AggregateRegistry& builtins = AggregateRegistry::builtins(SqlDialect::DuckDb);
  if (!non_distributive_aggregates(constraint, builtins).empty()) return false;
  const auto* comparison = constraint.get_if<sqlkit::BinaryOp>();
  if (!comparison) return false;
  const auto* call = comparison->left->get_if<sqlkit::Function>();
  if (!call) return false;
  const AggregateFunction* found = builtins.lookup(sql::function_name(*call));
  return found && is_distributive(found->classification);
}

std::expected<bool, RewriteError> derived_table_propagates(const PolicyStore& store, const sqlkit::TableFactor& factor,
                                                           const TableKeySet& outer_tables,
                                                           const AggregateRegistry& registry,
                                                           const RewriteContext& context) {
  const auto* derived = factor.get_if<sqlkit::Derived>();
  if (!derived || !derived->alias || context.engine_derived_tables.contains(derived->subquery.get())) return false;
  const auto* inner = derived->subquery->body->get_if<sqlkit::Select>();
  if (!inner) return false;
  TableKeySet inner_tables = TableScope::from_select(*inner).direct_tables;
  bool inner_aggregates = select_is_aggregation(*inner, registry);
  for (std::size_t id : store.candidate_scope_lookup(inner_tables, std::nullopt, false).iter()) {
    const CompiledPolicy* compiled = store.live_policy(id);
    if (!compiled) continue;
    const PolicyIr& policy = compiled->policy;
    if (policy.on_fail.kind() != Resolution::Kind::Remove || !policy.required_sources.empty() || policy.sink) continue;
    bool inside = std::ranges::all_of(compiled->source_keys, [&](const TableKey& k) { return inner_tables.contains(k); });
    bool outside = std::ranges::any_of(compiled->source_keys, [&](const TableKey& k) { return outer_tables.contains(k); });
    if (!inside || outside) continue;
    auto constraint = ConstraintExprCtx{store, id, nullptr}.expr(policy.constraint);
    if (!constraint) return std::unexpected(std::move(constraint.error()));
    if (!non_distributive_aggregates(*constraint, registry).empty()) continue;
    if (inner_aggregates && !reaggregation_allowed(*constraint)) continue;
    // A row-level constraint needs nothing from the outer SELECT: the derived table's own scope enforces it.
    if (!registry.expr_contains_aggregate(*constraint)) continue;
    return true;
  }
  return false;
}

}  // namespace

std::expected<bool, RewriteError> derived_propagation_needed(const PolicyStore& store, const sqlkit::Select& select,
                                                             const AggregateRegistry& registry,
                                                             const RewriteContext& context) {
  auto derived = [](const sqlkit::TableFactor& factor) { return factor.is<sqlkit::Derived>(); };
  const bool has_derived = std::ranges::any_of(select.from, [&](const sqlkit::TableWithJoins& item) {
    return derived(item.relation) ||
           std::ranges::any_of(item.joins, [&](const sqlkit::Join& join) { return derived(join.relation); });
  });
  if (!has_derived || !select_is_aggregation(select, registry)) return false;
  TableKeySet outer_tables = TableScope::from_select(select).direct_tables;
  for (const sqlkit::TableWithJoins& item : select.from) {
    auto needed = derived_table_propagates(store, item.relation, outer_tables, registry, context);
    if (!needed || *needed) return needed;
    for (const sqlkit::Join& join : item.joins) {
      needed = derived_table_propagates(store, join.relation, outer_tables, registry, context);
      if (!needed || *needed) return needed;
    }
  }
  return false;
}

std::expected<bool, RewriteError> insert_output_plan_needed(const PolicyStore& store, const sqlkit::Query& source,
                                                            const AggregateRegistry& registry) {
  const auto* body = source.body->get_if<sqlkit::Select>();
  if (!source.with || !body || select_is_aggregation(*body, registry)) return false;
  for (std::size_t id : store.ids()) {
    const CompiledPolicy* compiled = store.live_policy(id);
    if (!compiled) continue;
    const PolicyIr& policy = compiled->policy;
    Resolution::Kind kind = policy.on_fail.kind();
    if (kind == Resolution::Kind::Remove || kind == Resolution::Kind::Ui || policy.sources.empty()) continue;
    auto constraint = ConstraintExprCtx{store, id, nullptr}.expr(policy.constraint);
    if (!constraint) return std::unexpected(std::move(constraint.error()));
    if (!non_distributive_aggregates(*constraint, registry).empty()) return true;
  }
  return false;
}

}  // namespace lumaret::rewriter
