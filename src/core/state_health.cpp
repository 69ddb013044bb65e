/*
 * Keeps the per-store degradation map under a leaf mutex and turns each change into a single log
 * line. setDegraded and clear decide under the lock whether the recorded state really changed,
 * then log outside it, so repeating the same state logs nothing. snapshot copies the map in key
 * order and reports healthy only when no store is recorded.
 */
#include "core/state_health.h"

#include <algorithm>
#include <array>

#include "core/log.h"

namespace qv {
namespace {

constexpr std::string_view kComponent = "state";
// setDegraded ignores any kind not listed here. clear takes any key and simply finds nothing for
// unknown ones.
constexpr std::array<std::string_view, 5> kKinds = {"config", "jobs", "watchdog", "notifiers",
                                                    "peerWatchdog"};
constexpr std::array<std::string_view, 3> kStates = {"invalid", "unreadable", "unavailable"};

bool knownKind(std::string_view kind) {
  return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

}  // namespace

void StateHealth::setDegraded(std::string_view kind, std::string_view state) {
  if (!knownKind(kind)) return;
  // A state outside kStates is stored as "unavailable": setDegraded("jobs", "gone") records
  // "unavailable".
  std::string recorded(std::find(kStates.begin(), kStates.end(), state) != kStates.end()
                           ? state
                           : std::string_view("unavailable"));
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(kind);
    // Changed when the kind was absent or held a different state. The value is then overwritten
    // either way.
    changed = it == entries_.end() || it->second != recorded;
    entries_.insert_or_assign(std::string(kind), recorded);
  }
  // Logged outside the leaf lock: the sink may block.
  if (changed) {
    log::warning(kComponent, "qvwarden: state store " + std::string(kind) + " is " + recorded);
  }
}

void StateHealth::clear(std::string_view kind) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(kind); it != entries_.end()) {
      entries_.erase(it);
      changed = true;
    }
  }
  if (changed) log::info(kComponent, "qvwarden: state store " + std::string(kind) + " recovered");
}

PersistentStateHealth StateHealth::snapshot() const {
  PersistentStateHealth health;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [kind, state] : entries_) health.stores.push_back({kind, state});
  }
  // The map is ordered by kind already.
  health.healthy = health.stores.empty();
  return health;
}

}  // namespace qv
