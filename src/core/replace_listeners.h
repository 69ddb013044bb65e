// Callbacks a store runs after it replaced its policy (a loop resets its
// state and wakes). They run on the caller's thread with the store's own lock
// released, so a listener may read the store again.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace qv {

class ReplaceListeners {
 public:
  void add(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
  }

  void notifyAll() const {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(mutex_);
      listeners = listeners_;
    }
    for (const auto& listener : listeners) listener();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace qv
