// The producer of every watchdog event (the cycle, and later the lockup
// guard, the peer watchdog and crash-loop detection): each event goes into
// the shared event store, bumps the persistent issue counter
// ("watchdog-issues") and, in autonomous operation, goes out to the notifiers.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/state_health.h"
#include "core/state_writer.h"
#include "monitor/event_notifier.h"
#include "monitor/event_store.h"

namespace qv::watchdog {

inline constexpr std::string_view kIssueCounterFileName = "watchdog-issues";

class WatchdogEventSink {
 public:
  virtual ~WatchdogEventSink() = default;
  // wdEvent: id "{agentID}:{kind}:{key}", the time now, value 0, not cleared.
  virtual void raise(std::string_view severity, std::string_view kind, std::string_view detail,
                     std::string_view key) = 0;
};

struct WatchdogEventSettings {
  std::string stateDir;
  std::string agentID;
  // The configuration's run modes include "autonomous": every event is
  // also sent to the notifiers (as it is when the stored policy says so).
  bool autonomousMode = false;
};

class WatchdogEvents final : public WatchdogEventSink {
 public:
  WatchdogEvents(WatchdogEventSettings settings, Clock& clock, monitor::EventStore& store,
                 monitor::EventNotifier& notifier, StateHealth& health, StateWriter& writer);

  // Start-up: the counter from "watchdog-issues" (absent: 0; unreadable or
  // not a non-negative decimal: stays 0 and the "watchdog" store is degraded).
  void loadIssueTotal();
  uint64_t issueEventTotal() const;

  void raise(std::string_view severity, std::string_view kind, std::string_view detail,
             std::string_view key) override;

 private:
  WatchdogEventSettings settings_;
  Clock& clock_;
  monitor::EventStore& store_;
  monitor::EventNotifier& notifier_;
  StateHealth& health_;
  StateWriter& writer_;
  mutable std::mutex mutex_;  // the counter, its file and the appends, in that order
  uint64_t total_ = 0;
};

}  // namespace qv::watchdog
