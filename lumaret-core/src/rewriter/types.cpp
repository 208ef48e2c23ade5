/*
 * Stores and hands out the pending follow-up text under the cell's mutex.
 */
#include "rewriter/types.hpp"

#include <utility>

namespace lumaret {

void UiFollowupCell::set(std::optional<std::string> value) {
  // The replaced value is destroyed after the lock is released.
  std::optional<std::string> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(value_, std::move(value));
  }
}

std::optional<std::string> UiFollowupCell::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(value_, std::nullopt);
}

}  // namespace lumaret
