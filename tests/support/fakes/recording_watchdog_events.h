// A watchdog event sink that keeps every raise, for tests of the cycle and
// of the other watchdog producers.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "watchdog/watchdog_events.h"

namespace qv::testing {

// One raise() call's four arguments copied into owned strings; the defaulted equality lets tests
// compare events() against an expected list directly.
struct RaisedEvent {
  std::string severity;
  std::string kind;
  std::string detail;
  std::string key;

  bool operator==(const RaisedEvent&) const = default;
};

class RecordingWatchdogEvents final : public watchdog::WatchdogEventSink {
 public:
  void raise(std::string_view severity, std::string_view kind, std::string_view detail,
             std::string_view key) override {
    std::lock_guard lock(mutex_);
    // Kept under the lock in raise order, so raises from several threads all land.
    events_.push_back(
        {std::string(severity), std::string(kind), std::string(detail), std::string(key)});
  }

  std::vector<RaisedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Only the kinds, in raise order, for tests that check which events fired and not their
  // severity, detail or key.
  std::vector<std::string> kinds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.kind);
    return out;
  }
  // Empties the list so a test can check only what a later phase raises.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RaisedEvent> events_;
};

}  // namespace qv::testing
