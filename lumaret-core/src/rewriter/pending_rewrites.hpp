// Tests for the statements that need one of the specialised rewrites this build does not have yet
// (INSERT output plans). The traversal refuses such a statement instead of passing it on with a policy left
// unenforced. Each test goes away when its rewrite lands.
#pragma once

#include <expected>

#include <sqlkit/ast.hpp>

#include "aggregate_registry.hpp"
#include "diagnostics.hpp"
#include "policy_store/policy_store.hpp"
#include "rewriter/context.hpp"

namespace lumaret::rewriter {

// An INSERT whose source query would get an output plan: a WITH clause, a plain non-aggregating SELECT
// body, and an active KILL, UDF or RELATION UDF policy with sources and a non-distributive aggregate.
std::expected<bool, RewriteError> insert_output_plan_needed(const PolicyStore& store, const sqlkit::Query& source,
                                                            const AggregateRegistry& registry);

}  // namespace lumaret::rewriter
