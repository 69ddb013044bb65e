// An event notifier that records every event handed to it, with the stored
// autonomous flag set by the test.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/event_notifier.h"

namespace qv::testing {

class RecordingEventNotifier final : public monitor::EventNotifier {
 public:
  bool storedAutonomous() const override { return autonomous; }
  void notifyAll(const monitor::Event& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }

  std::vector<monitor::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The notified events' IDs, prefixed with "cleared " for clears, in order.
  std::vector<std::string> ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back((e.cleared ? "cleared " : "") + e.id);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  std::atomic<bool> autonomous{false};

 private:
  mutable std::mutex mutex_;
  std::vector<monitor::Event> events_;
};

}  // namespace qv::testing
