// The installed services that stand for one catalogue product, as both the
// broker's service verbs and the watchdog's "service" check see them, so the
// watchdog judges exactly what a restart would act on.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/service_manager.h"

namespace qv {

// The installed services carrying `catalogueName`, in listing order: those of
// the first name of its Linux table row that any installed service has (for
// "postgresql" the cluster units, when there are any). States the listing
// could not tell are asked of the manager; nullopt when the listing is incomplete.
std::optional<std::vector<platform::InstalledService>> catalogueCandidates(
    platform::ServiceManager& manager, std::string_view catalogueName);

// Whether the service a watch names (any name the catalogue reduces, e.g.
// "redis" or "redis-server") runs: one of its candidates does. False for a
// name outside the catalogue and when the listing is incomplete.
bool catalogueServiceRunning(platform::ServiceManager& manager, std::string_view watchedName);

}  // namespace qv
