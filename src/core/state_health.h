// The degradation registry: which policy stores are currently degraded (their
// file unreadable, invalid or not persisted), reported by the metrics snapshot
// as `persistentState`. The agent owns one and hands it to the stores. Its
// mutex is a leaf lock: stores call in while holding their own, and nothing is
// taken under it. Each change of a store's state is logged once at warning
// level (degraded) or info level (recovered).
#pragma once

#include <map>
#include <mutex>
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

class StateHealth {
 public:
  // Kinds: "config", "jobs", "watchdog", "notifiers", "peerWatchdog" (others ignored).
  // States: "invalid", "unreadable", "unavailable" (others recorded as "unavailable").
  void setDegraded(std::string_view kind, std::string_view state);
  void clear(std::string_view kind);
  PersistentStateHealth snapshot() const;

 private:
  mutable std::mutex mutex_;  // a leaf
  std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace qv
