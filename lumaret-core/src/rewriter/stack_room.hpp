// The rewrite of a query nested in another recurses; it stops with a refusal, never a crash, where the
// calling thread's stack would not hold the work of a further level.
#pragma once

#include <cstddef>
#include <expected>

#include <sqlkit/stack.hpp>

#include "diagnostics.hpp"

namespace lumaret::rewriter {

inline constexpr std::size_t REWRITE_STACK_RESERVE = std::size_t{192} << 10;

inline std::expected<void, RewriteError> check_stack_room() {
  if (sqlkit::remaining_stack() > REWRITE_STACK_RESERVE) return {};
  return refuse_statement("statement nested too deep for the stack of the calling thread");
}

}  // namespace lumaret::rewriter
