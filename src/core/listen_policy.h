// Which addresses the agent may listen on, enforced at start-up before anything
// is served, and the private/overlay address classes that the listen policy,
// the security posture, the notifier host check and the peer watchdog share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv {

inline constexpr size_t kMaxListenEndpoints = 8;

// The endpoints of a comma-separated listen text: trimmed, empty and repeated
// items dropped (the first occurrence keeps its place).
std::vector<std::string> agentListenAddresses(std::string_view listen);

// Whether the listen text is acceptable on `platform` ("linux", "windows", ...).
// A refusal's message is the reason, prefixed with the offending endpoint;
// its kind is kInvalid for text that is no endpoint list and kRefused for an
// endpoint the policy does not allow (a wildcard, a name, a public address).
Status validateAgentListenAddresses(std::string_view listen, std::string_view platform);

// The same for one "host:port" endpoint, the reason without a prefix.
Status validateAgentListenAddress(std::string_view endpoint, std::string_view platform);

// True for a loopback, private, shared-overlay (100.64.0.0/10) or link-local
// IPv4 address (also written as ::ffff:a.b.c.d), and for IPv6 loopback,
// link-local and unique-local addresses. Text that is no IP address: false.
bool privateOrOverlayIP(std::string_view ip);

}  // namespace qv
