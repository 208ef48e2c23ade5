/*
 * Decides whether an INSERT's source query needs an output plan by scanning every live policy in
 * the store and compiling its constraint; the first compile error stops the scan and is returned.
 */
#include "rewriter/pending_rewrites.hpp"

#include <algorithm>

#include "query_analysis.hpp"
#include "rewriter/aggregates.hpp"
#include "rewriter/policy_filters.hpp"
#include "rewriter/scopes.hpp"
#include "sql/builders.hpp"

namespace lumaret::rewriter {

std::expected<bool, RewriteError> insert_output_plan_needed(const PolicyStore& store, const sqlkit::Query& source,
                                                            const AggregateRegistry& registry) {
  const auto* body = source.body->get_if<sqlkit::Select>();
  // No plan is needed without a WITH clause, with a body that is not a SELECT, or with an
  // aggregating SELECT.
  if (!source.with || !body || select_is_aggregation(*body, registry)) return false;
  for (std::size_t id : store.ids()) {
    const CompiledPolicy* compiled = store.live_policy(id);
    if (!compiled) continue;
    const PolicyIr& policy = compiled->policy;
    Resolution::Kind kind = policy.on_fail.kind();
    // REMOVE and UI policies, and policies without sources, never call for the plan.
    if (kind == Resolution::Kind::Remove || kind == Resolution::Kind::Ui || policy.sources.empty()) continue;
    auto constraint = ConstraintExprCtx{store, id, nullptr}.expr(policy.constraint);
    if (!constraint) return std::unexpected(std::move(constraint.error()));
    if (!non_distributive_aggregates(*constraint, registry).empty()) return true;
  }
  return false;
}

}  // namespace lumaret::rewriter
