// What a rewrite leaves for its caller to read afterwards, kept per calling thread: threads sharing one
// engine each read the statistics, the planning record and the follow-up UPDATE of their own last rewrite.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <shared_mutex>

#include <absl/container/flat_hash_map.h>

#include "rewrite_stats.hpp"
#include "rewriter/plan/statement_summary.hpp"
#include "rewriter/types.hpp"

namespace lumaret {

// The result cells of one thread's rewrites.
struct RewriteResults {
  RewriteStatsCell stats;
  StatementRewriteSummaryCell statement_summary;
  UiFollowupCell ui_followup;
};

// How long a thread runs: `ended` is set, with release ordering, by the thread itself as it ends, after its
// last use of its cells. Whoever reads it set (with acquire ordering) sees every use before it.
struct ThreadLife {
  std::atomic<bool> ended{false};
};

// One `RewriteResults` per thread that used it. A thread's cells are dropped once the thread has ended, so
// that a later thread never reads them, whatever its id.
class PerThreadResults {
 public:
  PerThreadResults() = default;
  PerThreadResults(const PerThreadResults&) = delete;
  PerThreadResults& operator=(const PerThreadResults&) = delete;

  // The calling thread's cells, made empty on its first call; valid while the thread runs and this lives.
  RewriteResults& mine() const;

  // The threads whose cells are held now, ended ones not yet dropped included.
  std::size_t held() const;

 private:
  struct Entry {
    // Held, so that its address is never that of another thread's while the entry lives.
    std::shared_ptr<const ThreadLife> life;
    std::unique_ptr<RewriteResults> results;
  };
  mutable std::shared_mutex mutex_;
  // By the address of the thread's life.
  mutable absl::flat_hash_map<const ThreadLife*, Entry> entries_;
  // The number of entries at which those of ended threads are dropped next.
  mutable std::size_t purge_at_ = 16;
};

}  // namespace lumaret
