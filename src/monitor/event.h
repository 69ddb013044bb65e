// The shared event record: one raised or cleared condition, from the monitor
// loop's thresholds or from the watchdog family. Events are kept in memory
// only (the event store) and go to "/events", the control server and the
// notifiers.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"
#include "json/json.h"

namespace qv::monitor {

struct Event {
  int schema = 1;
  std::string id;
  std::string ts;  // UTC, RFC 3339 to the second with "Z"
  std::string kind;
  std::string severity;  // "warning" or "critical" for the monitor's own conditions
  std::string detail;
  double value = 0;
  bool cleared = false;

  bool operator==(const Event&) const = default;
};

// Keys in field order: schema, id, ts, kind, severity, detail, value, cleared.
Json eventJson(const Event& event);

// An event of this agent's monitor: id "{agentID}:{kind}:{detail}" with every
// space of the detail replaced by "_", the time from `clock`.
Event mkEvent(std::string_view agentID, Clock& clock, std::string_view kind,
              std::string_view severity, std::string_view detail, double value, bool cleared);

}  // namespace qv::monitor
