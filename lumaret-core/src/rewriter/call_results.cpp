#include "rewriter/call_results.hpp"

#include <mutex>

namespace lumaret {

namespace {

// A token that lives as long as the calling thread: the thread's identity, which, unlike a thread id, is
// never the identity of a thread that ended (a weak handle on it expires).
const std::shared_ptr<const void>& this_thread_token() {
  thread_local const std::shared_ptr<const void> token = std::make_shared<const char>(0);
  return token;
}

}  // namespace

RewriteResults& PerThreadResults::mine() const {
  const std::shared_ptr<const void>& token = this_thread_token();
  {
    std::shared_lock reading(mutex_);
    // A live entry under the token's address is this thread's: no other live token has that address.
    if (auto found = entries_.find(token.get()); found != entries_.end() && !found->second.thread.expired())
      return *found->second.results;
  }
  std::unique_lock writing(mutex_);
  if (entries_.size() >= purge_at_) {
    absl::erase_if(entries_, [](const auto& entry) { return entry.second.thread.expired(); });
    purge_at_ = std::max<std::size_t>(16, 2 * entries_.size());
  }
  Entry& entry = entries_[token.get()];
  if (!entry.results || entry.thread.expired()) {
    entry.thread = token;
    entry.results = std::make_unique<RewriteResults>();
  }
  return *entry.results;
}

}  // namespace lumaret
