/*
 * Implements the arithmetic of stage durations, the millisecond and JSON views of a rewrite's
 * statistics, and the mutex-guarded cell that gathers them. Each duration is held as whole seconds
 * plus sub-second nanoseconds and added with saturation, and becomes double milliseconds only when
 * `timings()` builds a `RewriteStatsTimings`. `RewriteStatsExport` copies the counters and those
 * timings, and both JSON writers walk a static table of key and member-pointer pairs. Each cell
 * method takes the lock for one update or copy; `reset` clears the record before a run and
 * `snapshot` copies it out.
 */
#include "rewrite_stats.hpp"

#include <limits>
#include <utility>

namespace lumaret {

namespace {

// Also the bound that `nanos` stays strictly below. It fits in 32 bits.
constexpr std::uint32_t NANOS_PER_SEC = 1'000'000'000;
// The saturation ceiling of the seconds part.
constexpr std::uint64_t MAX_SECS = std::numeric_limits<std::uint64_t>::max();

}  // namespace

StageDuration StageDuration::from_chrono(std::chrono::nanoseconds d) {
  // Zero and negative durations both give {0, 0}. Without this check, a negative count would wrap
  // to a huge unsigned value in the cast below.
  if (d.count() <= 0) return {};
  auto count = static_cast<std::uint64_t>(d.count());
  // Example: 2,500,000,123 ns splits into 2 seconds and 500,000,123 nanoseconds.
  return {count / NANOS_PER_SEC, static_cast<std::uint32_t>(count % NANOS_PER_SEC)};
}

StageDuration StageDuration::since(std::chrono::steady_clock::time_point start) {
  // The steady clock does not go backwards, and `from_chrono` clamps any negative difference to
  // zero anyway.
  return from_chrono(std::chrono::steady_clock::now() - start);
}

StageDuration& StageDuration::operator+=(StageDuration other) {
  // Sets the largest value the type can hold.
  auto saturate = [this] {
    secs = MAX_SECS;
    nanos = NANOS_PER_SEC - 1;
  };
  // Written as a subtraction so that the overflow test cannot wrap itself.
  if (secs > MAX_SECS - other.secs) {
    saturate();
    return *this;
  }
  std::uint64_t new_secs = secs + other.secs;
  std::uint32_t new_nanos = nanos + other.nanos;  // both below 10^9, so no 32-bit overflow
  // Carry into the seconds. Example: 0.7 s + 0.6 s gives 1,300,000,000 ns, which becomes
  // 300,000,000 ns with one carried second.
  if (new_nanos >= NANOS_PER_SEC) {
    new_nanos -= NANOS_PER_SEC;
    // A carry into seconds that are already at the maximum would wrap, so the value saturates
    // instead.
    if (new_secs == MAX_SECS) {
      saturate();
      return *this;
    }
    ++new_secs;
  }
  secs = new_secs;
  nanos = new_nanos;
  return *this;
}

double StageDuration::to_ms() const {
  // Example: {1, 250,000,000} gives (1 + 0.25) * 1000 = 1250.0 ms.
  return (static_cast<double>(secs) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

RewriteStatsTimings RewriteStats::timings() const {
  // The eight stages in the same order as the millisecond fields below.
  const StageDuration stages[] = {elapsed_parse,         elapsed_analysis,         elapsed_statement_tables,
                                  elapsed_scope_analysis, elapsed_candidate_lookup, elapsed_planning,
                                  elapsed_rewrite,       elapsed_format};
  StageDuration total;
  // The sum uses the exact, saturating `+=`, so the total is rounded once, not once per stage as a
  // sum of the doubles would be.
  for (StageDuration stage : stages) total += stage;
  return {
      .elapsed_parse_ms = elapsed_parse.to_ms(),
      .elapsed_analysis_ms = elapsed_analysis.to_ms(),
      .elapsed_statement_tables_ms = elapsed_statement_tables.to_ms(),
      .elapsed_scope_analysis_ms = elapsed_scope_analysis.to_ms(),
      .elapsed_candidate_lookup_ms = elapsed_candidate_lookup.to_ms(),
      .elapsed_planning_ms = elapsed_planning.to_ms(),
      .elapsed_rewrite_ms = elapsed_rewrite.to_ms(),
      .elapsed_format_ms = elapsed_format.to_ms(),
      .elapsed_total_ms = total.to_ms(),
  };
}

nlohmann::ordered_json RewriteStatsTimings::to_json() const {
  // Key and member-pointer pairs; the JSON keys appear in this table's order, because
  // `ordered_json` keeps insertion order.
  static constexpr std::pair<const char*, double RewriteStatsTimings::*> FIELDS[] = {
      {"elapsed_parse_ms", &RewriteStatsTimings::elapsed_parse_ms},
      {"elapsed_analysis_ms", &RewriteStatsTimings::elapsed_analysis_ms},
      {"elapsed_statement_tables_ms", &RewriteStatsTimings::elapsed_statement_tables_ms},
      {"elapsed_scope_analysis_ms", &RewriteStatsTimings::elapsed_scope_analysis_ms},
      {"elapsed_candidate_lookup_ms", &RewriteStatsTimings::elapsed_candidate_lookup_ms},
      {"elapsed_planning_ms", &RewriteStatsTimings::elapsed_planning_ms},
      {"elapsed_rewrite_ms", &RewriteStatsTimings::elapsed_rewrite_ms},
      {"elapsed_format_ms", &RewriteStatsTimings::elapsed_format_ms},
      {"elapsed_total_ms", &RewriteStatsTimings::elapsed_total_ms},
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, field] : FIELDS) out[key] = this->*field;
  return out;
}

RewriteStatsExport RewriteStatsExport::from_stats(const RewriteStats& s) {
  // Slices the counters base out of the record; the durations survive only as the millisecond
  // values of `timings()`.
  return {static_cast<const RewriteCounters&>(s), s.timings()};
}

nlohmann::ordered_json RewriteStatsExport::to_json() const {
  static constexpr std::pair<const char*, std::uint64_t RewriteCounters::*> FIELDS[] = {
      {"total_policies", &RewriteCounters::total_policies},
      {"candidate_policies", &RewriteCounters::candidate_policies},
      {"applicable_policies", &RewriteCounters::applicable_policies},
      {"dominated_policies", &RewriteCounters::dominated_policies},
      {"query_nodes", &RewriteCounters::query_nodes},
      {"select_scopes_analyzed", &RewriteCounters::select_scopes_analyzed},
      {"ast_nodes_visited_analysis", &RewriteCounters::ast_nodes_visited_analysis},
      {"ast_nodes_visited_rewrite", &RewriteCounters::ast_nodes_visited_rewrite},
      {"policy_constraints_parsed_during_rewrite", &RewriteCounters::policy_constraints_parsed_during_rewrite},
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, field] : FIELDS) out[key] = this->*field;
  // The timings are nested under one key, after all counters.
  out["timings"] = timings.to_json();
  return out;
}

void RewriteStatsCell::reset(std::uint64_t total_policies) {
  std::lock_guard lock(mutex_);
  // Assigning a fresh record zeroes every counter and duration, so `total_policies` must be set
  // after it.
  stats_ = RewriteStats{};
  stats_.total_policies = total_policies;
}

void RewriteStatsCell::set_query_nodes(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  stats_.query_nodes = count;
}

void RewriteStatsCell::record_select_scope() {
  std::lock_guard lock(mutex_);
  ++stats_.select_scopes_analyzed;
}

void RewriteStatsCell::record_constraint_parse() {
  std::lock_guard lock(mutex_);
  ++stats_.policy_constraints_parsed_during_rewrite;
}

void RewriteStatsCell::accumulate_scope_diagnostics(std::uint64_t candidate, std::uint64_t applicable,
                                                    std::uint64_t dominated) {
  std::lock_guard lock(mutex_);
  stats_.candidate_policies += candidate;
  stats_.applicable_policies += applicable;
  stats_.dominated_policies += dominated;
}

void RewriteStatsCell::add_ast_nodes_visited_analysis(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  stats_.ast_nodes_visited_analysis += count;
}

void RewriteStatsCell::add_ast_nodes_visited_rewrite(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  stats_.ast_nodes_visited_rewrite += count;
}

// The member pointer lets the eight `add_elapsed_*` methods share one locked, saturating addition.
void RewriteStatsCell::add_to(StageDuration RewriteStats::*stage, StageDuration d) {
  std::lock_guard lock(mutex_);
  stats_.*stage += d;
}

void RewriteStatsCell::add_elapsed_parse(StageDuration d) { add_to(&RewriteStats::elapsed_parse, d); }
void RewriteStatsCell::add_elapsed_analysis(StageDuration d) { add_to(&RewriteStats::elapsed_analysis, d); }
void RewriteStatsCell::add_elapsed_statement_tables(StageDuration d) {
  add_to(&RewriteStats::elapsed_statement_tables, d);
}
void RewriteStatsCell::add_elapsed_scope_analysis(StageDuration d) {
  add_to(&RewriteStats::elapsed_scope_analysis, d);
}
void RewriteStatsCell::add_elapsed_candidate_lookup(StageDuration d) {
  add_to(&RewriteStats::elapsed_candidate_lookup, d);
}
void RewriteStatsCell::add_elapsed_planning(StageDuration d) { add_to(&RewriteStats::elapsed_planning, d); }
void RewriteStatsCell::add_elapsed_rewrite(StageDuration d) { add_to(&RewriteStats::elapsed_rewrite, d); }
void RewriteStatsCell::add_elapsed_format(StageDuration d) { add_to(&RewriteStats::elapsed_format, d); }

RewriteStats RewriteStatsCell::snapshot() const {
  std::lock_guard lock(mutex_);
  // Copies the record while locked, so the caller gets a consistent record even while other
  // threads are still adding to it.
  return stats_;
}

}  // namespace lumaret
