#include "actions/service_candidates.h"

#include <algorithm>
#include <string>

#include "actions/service_catalog.h"
#include "metrics/service_inventory.h"

namespace qv {

std::optional<std::vector<platform::InstalledService>> catalogueCandidates(
    platform::ServiceManager& manager, std::string_view catalogueName) {
  auto listing = manager.listServices();
  if (!listing.complete) return std::nullopt;
  std::vector<platform::InstalledService> candidates;
  for (const auto& row : linuxServiceNameTable()) {
    if (row.canonical != catalogueName) continue;
    // The row's names go from the most telling to the least, as in the
    // inventory: the umbrella "postgresql" unit is active whether or not a
    // cluster runs.
    for (auto pattern : row.names) {
      for (const auto& svc : listing.services) {
        if (serviceNameMatches(pattern, svc.name)) candidates.push_back(svc);
      }
      if (!candidates.empty()) break;
    }
    break;
  }
  // A SysV script without a pid file where we look cannot be judged from
  // the listing; the manager is asked.
  for (auto& c : candidates) {
    if (c.stateKnown) continue;
    if (auto running = manager.queryRunning(c.name)) {
      c.running = *running;
      c.stateKnown = true;
    }
  }
  return candidates;
}

bool catalogueServiceRunning(platform::ServiceManager& manager, std::string_view watchedName) {
  std::string catalogueName = managedCatalogueName(watchedName);
  if (catalogueName.empty()) return false;
  auto candidates = catalogueCandidates(manager, catalogueName);
  if (!candidates) return false;
  return std::any_of(candidates->begin(), candidates->end(), [](const auto& c) { return c.running; });
}

}  // namespace qv
