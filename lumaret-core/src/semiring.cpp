/*
 * Finds the aggregate calls in policy constraints and judges whether each one is distributive,
 * then summarises them for one constraint or for a list of policies. A single walk,
 * `for_each_aggregate`, feeds both the per-call entries of `collect_aggregates` and the direct
 * summary of `semiring_analysis_from_expr_with_registry`. For policies, each constraint text is
 * parsed with the DuckDB policy parser, its calls are collected and summarised by
 * `from_aggregates`, and the summaries are merged in policy order. A text that fails to parse goes
 * to `add_unparseable` instead.
 */
#include "semiring.hpp"

#include "policy.hpp"
#include "sql/builders.hpp"
#include "sql/expr.hpp"
#include "sql/expr_walk.hpp"
#include "sql/render.hpp"

namespace lumaret {

using sqlkit::Expr;

namespace {

// Calls `found(name, call, distributive)` for each aggregate call of `expr`: the same walk that decides
// whether an expression aggregates at all, so the two never disagree.
template <class Found>
void for_each_aggregate(const Expr& expr, const AggregateRegistry& registry, Found found) {
  sql::walk_exprs(expr, [&](const Expr& node) {
    const auto* call = node.get_if<sqlkit::Function>();
    // A window call is not reported, even when its name is a registered aggregate's.
    if (!call || sql::is_window_call(*call)) return true;
    if (!registry.is_aggregate_call(*call)) return true;
    std::string name = sql::function_name(*call);
    // A call the registry treats as an aggregate but has no entry for counts as not distributive,
    // because a null entry yields false.
    const AggregateFunction* entry = registry.lookup(name);
    found(std::move(name), node, entry && is_distributive(entry->classification));
    return true;
  });
}

}  // namespace

void collect_aggregates(const Expr& expr, const AggregateRegistry& registry, std::vector<AggregateAnalysis>& out) {
  for_each_aggregate(expr, registry, [&out](std::string name, const Expr& node, bool distributive) {
    out.push_back(AggregateAnalysis{
        std::move(name), sql::render_expr(node),
        distributive ? std::nullopt : std::optional<std::string>(NON_DISTRIBUTIVE_REASON), distributive});
  });
}

std::vector<AggregateAnalysis> analyze_constraint_expr(const Expr& expr) {
  std::vector<AggregateAnalysis> out;
  // The DuckDB built-ins are used always, whatever registry the engine runs with.
  collect_aggregates(expr, AggregateRegistry::builtins(SqlDialect::DuckDb), out);
  return out;
}

std::expected<std::vector<AggregateAnalysis>, std::string> analyze_constraint_with_registry(
    std::string_view constraint, const AggregateRegistry& registry) {
  auto expr = sql::parse_policy_expr_duckdb(constraint);
  // The parse error's display text is returned; `analyze_policies_with_registry` discards it and
  // records the constraint text instead.
  if (!expr) return std::unexpected(expr.error().to_string());
  std::vector<AggregateAnalysis> out;
  collect_aggregates(*expr, registry, out);
  return out;
}

SemiringAnalysis semiring_analysis_from_expr_with_registry(const Expr& expr, const AggregateRegistry& registry) {
  // As `from_aggregates` of the collected aggregates, printing only the non-distributive ones it keeps.
  SemiringAnalysis summary;
  for_each_aggregate(expr, registry, [&summary](std::string, const Expr& node, bool distributive) {
    ++summary.aggregate_count;
    if (distributive) return;
    summary.is_semiring = false;
    summary.non_distributive.push_back(sql::render_expr(node));
  });
  return summary;
}

SemiringAnalysis analyze_policies_with_registry(std::span<const PolicyIr> policies,
                                                const AggregateRegistry& registry) {
  SemiringAnalysis summary;
  for (const auto& policy : policies) {
    auto aggregates = analyze_constraint_with_registry(policy.constraint, registry);
    if (aggregates) {
      // Merged in policy order; for example, constraints with two distributive calls and one
      // non-distributive call give a count of 3 and `is_semiring` false.
      summary.merge(SemiringAnalysis::from_aggregates(*aggregates));
    } else {
      // An unparseable constraint adds nothing to `aggregate_count` but still makes the whole
      // summary non-semiring.
      summary.add_unparseable(policy.constraint);
    }
  }
  return summary;
}

SemiringAnalysis SemiringAnalysis::from_aggregates(std::span<const AggregateAnalysis> aggregates) {
  SemiringAnalysis summary;
  // The count includes the distributive calls; an empty span gives count 0 and keeps `is_semiring`
  // true.
  summary.aggregate_count = aggregates.size();
  for (const auto& aggregate : aggregates) {
    if (aggregate.distributive) continue;
    summary.is_semiring = false;
    summary.non_distributive.push_back(aggregate.expression);
  }
  return summary;
}

void SemiringAnalysis::merge(const SemiringAnalysis& other) {
  aggregate_count += other.aggregate_count;
  // Once any merged summary is not a semiring, the result never becomes one again.
  is_semiring = is_semiring && other.is_semiring;
  non_distributive.insert(non_distributive.end(), other.non_distributive.begin(), other.non_distributive.end());
}

void SemiringAnalysis::add_unparseable(std::string_view constraint) {
  is_semiring = false;
  non_distributive.push_back(std::string(UNPARSEABLE_PREFIX) + std::string(constraint));
}

}  // namespace lumaret
