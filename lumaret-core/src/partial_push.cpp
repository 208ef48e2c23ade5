#include "partial_push.hpp"

#include "rewriter/rewriter.hpp"

namespace lumaret {

bool PartialPushEngine::matches(const LumaretRewriter& engine, const RewriteRequest& request) const {
  return engine.store.active_count() > 0 && request.statement_kind != RewriteStatementKind::Other &&
         (request.options.use_partial_push || !request.aggregate_summary.is_semiring);
}

std::expected<std::optional<std::string>, RewriteError> PartialPushEngine::rewrite(const LumaretRewriter&,
                                                                                   const RewriteRequest&) const {
  return std::nullopt;
}

}  // namespace lumaret
