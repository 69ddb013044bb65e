// What the monitor loop hands each cycle's snapshot and pending events to
// (the control-plane reporter in the agent, a recording fake in tests).
#pragma once

#include <vector>

#include "base/result.h"
#include "metrics/metrics_snapshot.h"
#include "monitor/event.h"

namespace qv::monitor {

class IngestPusher {
 public:
  virtual ~IngestPusher() = default;
  // One push: success only when the control server accepted it.
  virtual Status pushIngest(const MetricsSnapshot& snapshot, const std::vector<Event>& events) = 0;
};

}  // namespace qv::monitor
