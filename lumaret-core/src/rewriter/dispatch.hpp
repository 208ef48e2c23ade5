// The in-place rewrite of one parsed statement: the statement dispatcher and the traversal below it.
#pragma once

#include <expected>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "query_analysis.hpp"
#include "rewriter/types.hpp"

namespace lumaret {

class LumaretRewriter;

// Rewrites `statement` in place so that it enforces every policy of `engine` that applies to it, or fails.
// It never leaves an applicable policy unenforced and reports success. `analysis`, when given, is the
// analysis of the statement as handed in (the pipeline has one already); otherwise it is made here.
std::expected<void, RewriteError> rewrite_statement_full_push(const LumaretRewriter& engine,
                                                              sqlkit::Statement& statement,
                                                              const RewriteOptions& options,
                                                              const StatementAnalysis* analysis = nullptr);

}  // namespace lumaret
