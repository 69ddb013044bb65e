// The rules a peer watchdog policy must meet before a controller's policy is
// stored or a stored one is run: neighbours on literal private addresses
// only (never this machine's loopback), enough independent ports to tell a
// dead host from a dead service, and power controllers reached on the local
// network without credentials in their URLs.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "watchdog/peer_policy.h"

namespace qv::watchdog {

// Trims every target's id, name and host in place, then checks the rules in
// order; kInvalid with the first broken rule's message.
Status validatePeerWatchdog(PeerWatchdog& policy);

// One controller's rules (the caller prefixes "{name}: ").
Status validatePeerPower(const PeerPowerController& controller);

// The trimmed URL when it is an http(s) URL without user information or
// fragment whose host is a literal private-network address; kInvalid otherwise.
Result<std::string> privatePowerURL(std::string_view text);

// 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool loopbackIP(std::string_view text);

}  // namespace qv::watchdog
