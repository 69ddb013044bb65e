// The rules a watchdog policy must meet: validation refuses a controller's
// policy with the first broken rule's message; hardening rewrites a stored or
// configured one (never validated by anyone) into a form the cycle can run
// safely, dropping what it cannot keep.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "watchdog/watchdog_policy.h"

namespace qv::watchdog {

// The limits hardening brings a stored policy into.
inline constexpr int64_t kMaxIntervalSec = 3600;
inline constexpr int64_t kMinRebootSecFloor = 300;
inline constexpr int64_t kMinRebootSecCeiling = 604800;

// The watch's check kind: trimmed, lower-cased, "service" when empty.
std::string watchKind(const Watch& watch);

// kInvalid with the message the caller is given; the first failing rule wins.
Status validateWatchdog(const Watchdog& policy);

// A TCP (`tcp` true) or database target, judged trimmed.
Status validateWatchdogNetworkTarget(std::string_view target, bool tcp);

// The caller skips an absent guard (absent is valid).
Status validateLockupGuard(const LockupGuard& guard);
Status validateLockupTarget(std::string_view target);

// An IP address literal or a plain host name that cannot be read as an
// option or a number by the tools that probe it.
bool lockupHostValid(std::string_view host);

// Legacy insecure TLS cleared (an unpinned insecure https watch disables the
// whole policy); "command" watches, individually invalid watches, repeats of
// an earlier watch and those beyond the 64th dropped; an invalid lockup guard
// removed; the interval capped at 3600, a positive minimum reboot interval
// brought into 300..604800; schema 4.
Watchdog hardenWatchdog(Watchdog policy);

}  // namespace qv::watchdog
