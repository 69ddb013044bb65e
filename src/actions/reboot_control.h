// The reboot the "reboot" action asks for. Only the privilege broker can
// restart the machine; the request returns once the broker has accepted or
// refused it (the broker answers first and restarts a few seconds later).
#pragma once

#include "base/outcome.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Runs one privileged command line; the dispatcher's broker mapping in production.
using PrivilegedArgv =
    std::function<Outcome(std::string_view name, const std::vector<std::string>& args)>;

// Asks for a planned restart now ("shutdown" "/r" "/t" "0"); true when accepted.
bool gracefulReboot(const PrivilegedArgv& privileged);
// The action's reboot: the broker's own answer, writing no anti-loop stamp.
Outcome requestedReboot(const PrivilegedArgv& privileged);

}  // namespace qv
