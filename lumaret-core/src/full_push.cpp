/*
 * Decides whether the full-push engine takes a rewrite request and, if it does, rewrites the
 * request's statement in place and prints it in the request's dialect. `matches` refuses when the
 * engine's store has nothing active, when the statement kind is Other, or when partial push is
 * asked for. A semiring aggregate summary is then accepted outright; otherwise every
 * non-distributive aggregate must pass `full_push_can_enforce_aggregate`. `rewrite` changes the
 * shared statement itself, so it assumes `matches` has already accepted the request.
 */
#include "full_push.hpp"

#include <chrono>

#include "rewriter/clickhouse_reading.hpp"
#include "rewriter/rewriter.hpp"
#include "text.hpp"

namespace lumaret {

bool full_push_can_enforce_aggregate(std::string_view aggregate_text, const AggregateRegistry& registry) {
  // Lower-casing first makes every name test below case-blind; for example "ARRAY_AGG(x)" becomes
  // "array_agg(x)" and is refused.
  std::string text = ascii_lower(aggregate_text);
  // "list" must equal the whole text, while the other three names are refused wherever they occur
  // in it, so "list(x)" goes on to the registry lookup.
  if (text.find("array_agg") != std::string::npos || text == "list" ||
      text.find("string_agg") != std::string::npos || text.find("median") != std::string::npos)
    return false;
  std::string_view name = text;
  // The name ends at the first "(". When there is none, find gives npos and substr keeps the whole
  // text; for example "sum(amount)" gives "sum".
  name = name.substr(0, name.find('('));
  // Trimming makes "sum (amount)" look up "sum" as well.
  return registry.is_scan_transformable(trim_unicode(name));
}

bool FullPushEngine::matches(const LumaretRewriter& engine, const RewriteRequest& request) const {
  if (engine.store.active_count() == 0 || request.statement_kind == RewriteStatementKind::Other ||
      request.options.use_partial_push)
    return false;
  // A semiring summary skips the per-aggregate checks entirely.
  if (request.aggregate_summary.is_semiring) return true;
  // One aggregate that cannot be enforced refuses the whole request; an empty list accepts it.
  for (const std::string& aggregate : request.aggregate_summary.non_distributive)
    if (!full_push_can_enforce_aggregate(aggregate, engine.registry_for(request.options))) return false;
  return true;
}

std::expected<std::optional<std::string>, RewriteError> FullPushEngine::rewrite(const LumaretRewriter& engine,
                                                                                const RewriteRequest& request) const {
  // Rewritten in place: this engine never declines, so no other engine reads the statement after it.
  sqlkit::Statement& statement = *request.statement;
  // A rewrite error returns before the clock starts, so the recorded time covers only the
  // printing.
  if (auto rewritten = engine.rewrite_statement_full_push(statement, request.options, &request.analysis); !rewritten)
    return std::unexpected(std::move(rewritten.error()));
  auto start = std::chrono::steady_clock::now();
  auto text = rewriter::render_read_statement(statement, request.dialect);
  // The printing time is recorded even when printing fails, because this runs before the error
  // check.
  if (request.options.collect_stats) engine.stats().add_elapsed_format(StageDuration::since(start));
  if (!text) return std::unexpected(std::move(text.error()));
  // The result always holds text and is never an empty optional, because this engine does not
  // decline.
  return std::move(*text);
}

}  // namespace lumaret
