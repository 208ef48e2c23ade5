#include "rewriter/call_results.hpp"

#include <algorithm>
#include <mutex>

namespace lumaret {

namespace {

// The calling thread's life, marked ended when the thread's own storage is destroyed, on the thread
// itself, after anything it did with its cells.
class ThreadToken {
 public:
  ThreadToken() : life_(std::make_shared<ThreadLife>()) {}
  ThreadToken(const ThreadToken&) = delete;
  ThreadToken& operator=(const ThreadToken&) = delete;
  ~ThreadToken() { life_->ended.store(true, std::memory_order_release); }
  const std::shared_ptr<ThreadLife>& life() const { return life_; }

 private:
  std::shared_ptr<ThreadLife> life_;
};

const std::shared_ptr<ThreadLife>& this_thread_life() {
  thread_local const ThreadToken token;
  return token.life();
}

bool ended(const std::shared_ptr<const ThreadLife>& life) { return life->ended.load(std::memory_order_acquire); }

}  // namespace

RewriteResults& PerThreadResults::mine() const {
  const std::shared_ptr<ThreadLife>& life = this_thread_life();
  {
    std::shared_lock reading(mutex_);
    // The entry under this life's address is this thread's: an entry holds its life, so no other life
    // takes that address while it lives.
    if (auto found = entries_.find(life.get()); found != entries_.end()) return *found->second.results;
  }
  std::unique_lock writing(mutex_);
  if (entries_.size() >= purge_at_) {
    // A thread that ended used its cells last before it marked its life ended: reading the mark with acquire
    // ordering orders the cells' destruction after those uses.
    absl::erase_if(entries_, [](const auto& entry) { return ended(entry.second.life); });
    purge_at_ = std::max<std::size_t>(16, 2 * entries_.size());
  }
  Entry& entry = entries_[life.get()];
  if (!entry.results) {
    entry.life = life;
    entry.results = std::make_unique<RewriteResults>();
  }
  return *entry.results;
}

std::size_t PerThreadResults::held() const {
  std::shared_lock reading(mutex_);
  return entries_.size();
}

}  // namespace lumaret
