// The watchdog cycle's view of the rest of the agent: restarts go through
// the action dispatcher (and so the root broker), capabilities come from the
// capability policy, disk health and repair activity from the metrics side.
#pragma once

#include "actions/action_dispatch.h"
#include "actions/caps_policy.h"
#include "metrics/metrics_collector.h"
#include "watchdog/watchdog_effects.h"

namespace qv {

class AgentWatchdogHost final : public watchdog::WatchdogHost {
 public:
  AgentWatchdogHost(ActionDispatcher& actions, CapsPolicy& caps, MetricsCollector& metrics)
      : actions_(actions), caps_(caps), metrics_(metrics) {}

  Outcome serviceAction(std::string_view service, std::string_view verb) override {
    return actions_.serviceAction(service, verb);
  }
  Caps caps() override { return caps_.get(); }
  DiskRepairActivity repairActivity() override { return currentDiskRepairActivity(); }
  std::optional<DiskHealth> diskHealth() override { return metrics_.currentDiskHealth(); }

 private:
  ActionDispatcher& actions_;
  CapsPolicy& caps_;
  MetricsCollector& metrics_;
};

}  // namespace qv
