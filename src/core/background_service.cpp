/*
 * Runs a derived class's cycles on one jthread. start creates the thread only once. loop calls
 * runOnce, then sleeps through the Clock on a fresh stop_source kept in sleep_; stop and wake end
 * that sleep by requesting stop on it. The mutex guards thread_, sleep_ and wakePending_, so a
 * wake that arrives during a cycle is remembered and skips the next sleep.
 */
#include "core/background_service.h"

#include <exception>

#include "core/log.h"

namespace qv {

BackgroundService::BackgroundService(std::string name, Clock& clock)
    : name_(std::move(name)), clock_(clock) {}

BackgroundService::~BackgroundService() { stop(); }

void BackgroundService::start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void BackgroundService::stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    sleep_.request_stop();
    // Joined outside the lock, because the loop takes the same mutex after each cycle and would
    // otherwise wait on it forever.
    thread = std::move(thread_);
  }
  thread.join();
}

void BackgroundService::wake() {
  std::lock_guard lock(mutex_);
  wakePending_ = true;
  sleep_.request_stop();
}

void BackgroundService::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      runOnce(stop);
    } catch (const std::exception& e) {
      // A cycle that throws is a bug; the loop survives it to run the next.
      log::error(name_, "qvwarden: " + name_ + " cycle failed: " + e.what());
    }
    std::stop_source sleep;
    {
      std::lock_guard lock(mutex_);
      if (stop.stop_requested()) return;
      if (wakePending_) {
        wakePending_ = false;
        continue;
      }
      sleep_ = sleep;
    }
    // Covers a stop request that lands after the check above, so this sleep still ends at once.
    std::stop_callback onStop(stop, [&sleep] { sleep.request_stop(); });
    (void)clock_.sleepFor(interval(), sleep.get_token());
    std::lock_guard lock(mutex_);
    wakePending_ = false;
  }
}

}  // namespace qv
