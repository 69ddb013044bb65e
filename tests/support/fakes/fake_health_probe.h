// A health probe answering from a script: every service is healthy until
// set otherwise; each probe is recorded by the watch's service name, and
// `onProbe` (when set) runs first, for tests that change the world while a
// check is in progress.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "watchdog/watchdog_effects.h"

namespace qv::testing {

class FakeHealthProbe final : public watchdog::HealthProbe {
 public:
  bool watchHealthy(const watchdog::Watch& watch) override {
    if (onProbe) onProbe(watch);
    std::lock_guard lock(mutex_);
    calls_.push_back(watch.service);
    auto it = healthy_.find(watch.service);
    return it == healthy_.end() || it->second;
  }

  void setHealthy(const std::string& service, bool healthy) {
    std::lock_guard lock(mutex_);
    healthy_[service] = healthy;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Set before the cycle runs; not changed while it does.
  std::function<void(const watchdog::Watch&)> onProbe;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, bool> healthy_;
  std::vector<std::string> calls_;
};

}  // namespace qv::testing
