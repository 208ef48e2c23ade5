// Statistics of the last rewrite that collected them: nine counters and eight stage durations, kept in a
// mutex-guarded cell that the engine object owns, plus their JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include <nlohmann/json.hpp>

namespace lumaret {

// A monotonic-clock duration as whole seconds and nanoseconds (always below one second). Additions are
// exact; a sum beyond 2^64 - 1 seconds stops at that many seconds and 999,999,999 nanoseconds.
struct StageDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  // A negative duration counts as zero.
  static StageDuration from_chrono(std::chrono::nanoseconds d);
  // The time elapsed on the steady clock since `start`.
  static StageDuration since(std::chrono::steady_clock::time_point start);

  StageDuration& operator+=(StageDuration other);
  double to_ms() const;

  bool operator==(const StageDuration&) const = default;
};

// Milliseconds per stage and in total, in the order the host shows them.
struct RewriteStatsTimings {
  double elapsed_parse_ms = 0;
  double elapsed_analysis_ms = 0;
  double elapsed_statement_tables_ms = 0;
  double elapsed_scope_analysis_ms = 0;
  double elapsed_candidate_lookup_ms = 0;
  double elapsed_planning_ms = 0;
  double elapsed_rewrite_ms = 0;
  double elapsed_format_ms = 0;
  double elapsed_total_ms = 0;

  nlohmann::ordered_json to_json() const;
  bool operator==(const RewriteStatsTimings&) const = default;
};

// The nine counters of a rewrite, shared by the record and its JSON form.
struct RewriteCounters {
  std::uint64_t total_policies = 0;
  std::uint64_t candidate_policies = 0;
  std::uint64_t applicable_policies = 0;
  std::uint64_t dominated_policies = 0;
  std::uint64_t query_nodes = 0;
  std::uint64_t select_scopes_analyzed = 0;
  std::uint64_t ast_nodes_visited_analysis = 0;
  std::uint64_t ast_nodes_visited_rewrite = 0;
  std::uint64_t policy_constraints_parsed_during_rewrite = 0;

  bool operator==(const RewriteCounters&) const = default;
};

// The counters and the eight stage durations; a new record is all zero.
struct RewriteStats : RewriteCounters {
  StageDuration elapsed_parse;
  StageDuration elapsed_analysis;
  StageDuration elapsed_statement_tables;
  StageDuration elapsed_scope_analysis;
  StageDuration elapsed_candidate_lookup;
  StageDuration elapsed_planning;
  StageDuration elapsed_rewrite;
  StageDuration elapsed_format;

  // Each stage in milliseconds; the total is converted from the exact sum of the eight durations.
  RewriteStatsTimings timings() const;
  bool operator==(const RewriteStats&) const = default;
};

// The JSON record of a statistics snapshot: the nine counters, then "timings".
struct RewriteStatsExport : RewriteCounters {
  RewriteStatsTimings timings;

  static RewriteStatsExport from_stats(const RewriteStats& stats);
  nlohmann::ordered_json to_json() const;
  bool operator==(const RewriteStatsExport&) const = default;
};

// One `RewriteStats` behind a mutex. Every operation locks for its own update or copy only and calls no
// other code while holding the lock. Nothing here fails.
class RewriteStatsCell {
 public:
  RewriteStatsCell() = default;
  RewriteStatsCell(const RewriteStatsCell&) = delete;
  RewriteStatsCell& operator=(const RewriteStatsCell&) = delete;

  // Zeroes every counter and duration, then sets `total_policies`.
  void reset(std::uint64_t total_policies);
  void set_query_nodes(std::uint64_t count);
  void record_select_scope();
  void record_constraint_parse();
  void accumulate_scope_diagnostics(std::uint64_t candidate, std::uint64_t applicable, std::uint64_t dominated);
  void add_ast_nodes_visited_analysis(std::uint64_t count);
  void add_ast_nodes_visited_rewrite(std::uint64_t count);

  void add_elapsed_parse(StageDuration d);
  void add_elapsed_analysis(StageDuration d);
  void add_elapsed_statement_tables(StageDuration d);
  void add_elapsed_scope_analysis(StageDuration d);
  void add_elapsed_candidate_lookup(StageDuration d);
  void add_elapsed_planning(StageDuration d);
  void add_elapsed_rewrite(StageDuration d);
  void add_elapsed_format(StageDuration d);

  // A copy of the record as it stands.
  RewriteStats snapshot() const;

 private:
  void add_to(StageDuration RewriteStats::*stage, StageDuration d);

  mutable std::mutex mutex_;
  RewriteStats stats_;
};

}  // namespace lumaret
