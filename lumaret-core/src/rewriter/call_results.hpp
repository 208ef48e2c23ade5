// What a rewrite leaves for its caller to read afterwards, kept per calling thread: threads sharing one
// engine each read the statistics, the planning record and the follow-up UPDATE of their own last rewrite.
#pragma once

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

// One `RewriteResults` per thread that used it. A thread's cells are dropped once the thread has ended, so
// that a later thread never reads them, whatever its id.
class PerThreadResults {
 public:
  PerThreadResults() = default;
  PerThreadResults(const PerThreadResults&) = delete;
  PerThreadResults& operator=(const PerThreadResults&) = delete;

  // The calling thread's cells, made empty on its first call; valid while the thread runs and this lives.
  RewriteResults& mine() const;

 private:
  struct Entry {
    // Expires when its thread ends.
    std::weak_ptr<const void> thread;
    std::unique_ptr<RewriteResults> results;
  };
  mutable std::shared_mutex mutex_;
  // By the address of the thread's token (`this_thread_token`).
  mutable absl::flat_hash_map<const void*, Entry> entries_;
  // The number of entries at which those of ended threads are dropped next.
  mutable std::size_t purge_at_ = 16;
};

}  // namespace lumaret
