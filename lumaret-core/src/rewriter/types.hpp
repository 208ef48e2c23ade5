// Values shared by the rewriter facade and the rewrite pipeline: the options of one rewrite call and the
// cell that holds the pending follow-up UPDATE of a UI edited-rows rewrite.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "sql/dialect.hpp"

namespace lumaret {

class AggregateRegistry;

// The options of one rewrite call. `rewrite` uses the defaults.
struct RewriteOptions {
  // Endpoint text handed to the database's UI violation function.
  std::optional<std::string> ui_stream_endpoint;
  bool use_partial_push = false;
  // Record counters and stage times into the engine's statistics cell.
  bool collect_stats = false;
  // UI update mode: false is approval only, true is edited rows.
  bool ui_update_edited_rows = false;
  // Parse the statement with this dialect instead of the engine's.
  std::optional<SqlDialect> dialect;
  // Set by the pipeline for a call whose `dialect` is not the engine's: the aggregates of that dialect, as a
  // catalog of it would give them (`LumaretRewriter::registry_for`). Borrowed for the call; null: the
  // engine's registry.
  const AggregateRegistry* registry = nullptr;

  bool operator==(const RewriteOptions&) const = default;
};

// A mutex-guarded optional text: the follow-up UPDATE of the last UI edited-rows rewrite.
class UiFollowupCell {
 public:
  // Replaces the stored value.
  void set(std::optional<std::string> value);
  // Moves the stored value out and leaves the cell empty.
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> value_;
};

}  // namespace lumaret
