// A database check runner that answers with a set result and remembers every
// request. With `hold` set, each check stays open until release() or until its
// context is stopped, so a test can act while a check runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "dbtools/db_check_runner.h"

namespace qv::testing {

class FakeDBCheckRunner final : public dbtools::DBCheckRunner {
 public:
  dbtools::DBCheckResult run(const CommandContext& context, const dbtools::DBCheckRequest& request,
                             size_t, size_t) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      during = whileRunning;
    }
    cv_.notify_all();
    if (during) during();
    std::unique_lock lock(mutex_);
    while (hold && !released_ && !context.stop.stop_requested())
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    if (context.stop.stop_requested()) return {1, "", "command cancelled", false};
    return result;
  }

  // Blocks until a check has started.
  void waitStarted() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !requests_.empty(); });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  int started() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(requests_.size());
  }
  std::vector<dbtools::DBCheckRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Set before a check runs.
  dbtools::DBCheckResult result{
      .exitCode = 0, .stdoutText = "all tables ok\n", .stderrText = "", .truncated = false};
  std::atomic<bool> hold{false};
  std::function<void()> whileRunning;  // runs once the check has started

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<dbtools::DBCheckRequest> requests_;
  bool released_ = false;
};

}  // namespace qv::testing
