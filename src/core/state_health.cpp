// The process-wide registry of degraded policy stores. Its mutex is a leaf:
// stores call in while holding their own lock, so nothing is taken under it.
#include "core/state_health.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

namespace qv {
namespace {

constexpr std::array<std::string_view, 5> kKinds = {"config", "jobs", "watchdog", "notifiers",
                                                    "peerWatchdog"};
constexpr std::array<std::string_view, 3> kStates = {"invalid", "unreadable", "unavailable"};

std::mutex registryMutex;
std::map<std::string, std::string, std::less<>>& registry() {
  static std::map<std::string, std::string, std::less<>> entries;
  return entries;
}

bool knownKind(std::string_view kind) {
  return std::find(kKinds.begin(), kKinds.end(), kind) != kKinds.end();
}

}  // namespace

void setPersistentStateDegradation(std::string_view kind, std::string_view state) {
  if (!knownKind(kind)) return;
  std::string recorded(std::find(kStates.begin(), kStates.end(), state) != kStates.end()
                           ? state
                           : std::string_view("unavailable"));
  std::lock_guard lock(registryMutex);
  registry().insert_or_assign(std::string(kind), std::move(recorded));
}

void clearPersistentStateDegradation(std::string_view kind) {
  std::lock_guard lock(registryMutex);
  if (auto it = registry().find(kind); it != registry().end()) registry().erase(it);
}

PersistentStateHealth persistentStateHealth() {
  PersistentStateHealth health;
  {
    std::lock_guard lock(registryMutex);
    for (const auto& [kind, state] : registry()) health.stores.push_back({kind, state});
  }
  std::sort(health.stores.begin(), health.stores.end(),
            [](const PersistentStoreStatus& a, const PersistentStoreStatus& b) {
              return a.kind < b.kind;
            });
  health.healthy = health.stores.empty();
  return health;
}

void resetPersistentStateHealthForTest() {
  std::lock_guard lock(registryMutex);
  registry().clear();
}

}  // namespace qv
