// The degradation registry: which policy stores are currently degraded (their
// file unreadable, invalid or not persisted), reported by the metrics snapshot
// as `persistentState`. Its mutex is a leaf lock: nothing is taken under it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct PersistentStoreStatus {
  std::string kind;
  std::string state;
};

struct PersistentStateHealth {
  bool healthy = true;
  std::vector<PersistentStoreStatus> stores;  // sorted by kind
};

// Kinds: "config", "jobs", "watchdog", "notifiers", "peerWatchdog" (others ignored).
// States: "invalid", "unreadable", "unavailable" (others recorded as "unavailable").
void setPersistentStateDegradation(std::string_view kind, std::string_view state);
void clearPersistentStateDegradation(std::string_view kind);
PersistentStateHealth persistentStateHealth();
// Empties the registry (tests only).
void resetPersistentStateHealthForTest();

}  // namespace qv
