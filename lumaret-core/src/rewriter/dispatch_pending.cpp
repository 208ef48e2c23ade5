// Until the statement traversal exists, a statement on which some policy is a candidate is refused; any
// other statement is left as it is.
#include "query_analysis.hpp"
#include "rewrite_strategy.hpp"
#include "rewriter/dispatch.hpp"
#include "rewriter/rewriter.hpp"

namespace lumaret {

std::expected<void, RewriteError> rewrite_statement_full_push(const LumaretRewriter& engine,
                                                              sqlkit::Statement& statement, const RewriteOptions&) {
  StatementAnalysis analysis = StatementAnalysis::from_statement_with_registry(statement, engine.registry, nullptr);
  std::size_t candidates = 0;
  candidate_semiring(engine.store, candidate_lookup_tables(analysis), analysis.sink_key, candidates);
  if (candidates > 0) return std::unexpected(strategy_unavailable_error(rewrite_statement_kind(statement)));
  return {};
}

}  // namespace lumaret
