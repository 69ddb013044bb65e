// Where events go to people: the notifiers of the configuration and of the
// stored notification policy. The monitor loop (and later the watchdog)
// calls notifyAll synchronously, target after target.
#pragma once

#include "monitor/event.h"

namespace qv::monitor {

class EventNotifier {
 public:
  virtual ~EventNotifier() = default;
  // The stored notification policy's `autonomous` flag.
  virtual bool storedAutonomous() const = 0;
  // Sends one event to every valid target; failures are ignored.
  virtual void notifyAll(const Event& event) = 0;
};

}  // namespace qv::monitor
