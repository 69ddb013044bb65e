// The monitor loop: each cycle takes a metrics snapshot, evaluates it, puts
// the new events on both event lists, pushes the snapshot and the pending
// events to the control server in reporter mode, and, when the agent is
// autonomous and nothing went through, hands the cycle's events to the
// notifiers itself. The agent starts it when the modes ask for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "core/background_service.h"
#include "core/clock.h"
#include "metrics/metrics_collector.h"
#include "monitor/evaluate.h"
#include "monitor/event_notifier.h"
#include "monitor/event_store.h"
#include "monitor/ingest_pusher.h"

namespace qv::monitor {

struct MonitorSettings {
  std::vector<std::string> modes;  // the configured modes, compared exactly
  bool controlURLSet = false;      // the configured control URL is not empty
  int64_t intervalSec = 30;
};

// Seconds between cycles are never fewer than this.
inline constexpr std::chrono::seconds kMinMonitorInterval{5};

class MonitorLoop final : public BackgroundService {
 public:
  // Every collaborator must outlive the loop.
  MonitorLoop(MetricsCollector& collector, Evaluator& evaluator, EventStore& store,
              IngestPusher& pusher, EventNotifier& notifier, Clock& clock,
              MonitorSettings settings);
  ~MonitorLoop() override;

  // Whether the loop runs at all: the modes contain "reporter" or "autonomous"
  // (the stored autonomous flag alone does not start it).
  static bool wanted(const std::vector<std::string>& modes);

  void runOnce(std::stop_token stop) override;
  std::chrono::nanoseconds interval() const override;

 private:
  bool hasMode(std::string_view mode) const;

  MetricsCollector& collector_;
  Evaluator& evaluator_;
  EventStore& store_;
  IngestPusher& pusher_;
  EventNotifier& notifier_;
  MonitorSettings settings_;
};

}  // namespace qv::monitor
