// The in-place rewrite of one parsed statement: the statement dispatcher and the traversal below it.
#pragma once

#include <expected>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "query_analysis.hpp"
#include "rewriter/context.hpp"
#include "rewriter/types.hpp"

namespace lumaret {

class LumaretRewriter;

// What the partial-push engine changes in the rewrite of a query (partial_push.hpp).
struct PartialPushScope {
  // The SELECT whose scope checks only the row parts of `group_checks_apart`: their group checks are made
  // by the evaluation query beside it, and count as enforced.
  const sqlkit::Select* select = nullptr;
  rewriter::PolicyIdSet group_checks_apart;
  // The CTE name of the LIMIT wrapper.
  std::string_view limited_cte_name;
};

// Rewrites `statement` in place so that it enforces every policy of `engine` that applies to it, or fails.
// It never leaves an applicable policy unenforced and reports success. `analysis`, when given, is the
// analysis of the statement as handed in (the pipeline has one already); otherwise it is made here.
// `partial`, for a query only, is what the partial-push engine changes.
std::expected<void, RewriteError> rewrite_statement_full_push(const LumaretRewriter& engine,
                                                              sqlkit::Statement& statement,
                                                              const RewriteOptions& options,
                                                              const StatementAnalysis* analysis = nullptr,
                                                              const PartialPushScope* partial = nullptr);

}  // namespace lumaret
