// Threshold evaluation: turns one metrics snapshot into the events of the
// conditions that started or ended since the previous snapshot. One object
// holds the previous conditions and the interface memory, so the monitor loop
// keeps it for the process lifetime and user mode can seed and read it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "metrics/metrics_snapshot.h"
#include "monitor/event.h"

namespace qv::monitor {

// One active condition, keyed by its condition key ("cpu_high",
// "disk_high:{mount}", "service_down:{name}", ...).
struct Condition {
  std::string kind;
  std::string severity;
  std::string detail;
  double value = 0;

  bool operator==(const Condition&) const = default;
};

using Conditions = std::map<std::string, Condition>;

// "{label} {value}% (≥ {threshold}% threshold)", both numbers truncated toward zero.
std::string fmtPct(std::string_view label, double value, double threshold);

class Evaluator {
 public:
  Evaluator(Thresholds thresholds, std::vector<std::string> services, std::string agentID,
            Clock& clock);

  // The raised and cleared events for `snapshot`, sorted by ID; its
  // conditions become the previous ones. Not thread-safe: one caller.
  std::vector<Event> evaluate(const MetricsSnapshot& snapshot);

  const Conditions& previousConditions() const { return previous_; }
  // Conditions remembered elsewhere (user mode keeps them in a file).
  void setPreviousConditions(Conditions conditions) { previous_ = std::move(conditions); }

 private:
  Conditions current(const MetricsSnapshot& snapshot);
  int64_t interfacesDown(const Net& net);

  Thresholds thresholds_;
  std::vector<std::string> services_;
  std::string agentID_;
  Clock& clock_;
  Conditions previous_;
  // Interface names seen up and still listed. A name that leaves the list
  // (a container's veth, a removed tunnel) is forgotten, so it cannot hold
  // a net_loss condition until restart.
  std::set<std::string> seenUp_;
};

}  // namespace qv::monitor
