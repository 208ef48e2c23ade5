// The in-place rewrite of one parsed statement: the statement dispatcher and the traversal below it.
#pragma once

#include <expected>

#include <sqlkit/ast.hpp>

#include "diagnostics.hpp"
#include "rewriter/types.hpp"

namespace lumaret {

class LumaretRewriter;

// Rewrites `statement` in place so that it enforces every policy of `engine` that applies to it, or fails.
// It never leaves an applicable policy unenforced and reports success.
std::expected<void, RewriteError> rewrite_statement_full_push(const LumaretRewriter& engine,
                                                              sqlkit::Statement& statement,
                                                              const RewriteOptions& options);

}  // namespace lumaret
