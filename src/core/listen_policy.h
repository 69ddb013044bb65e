// Which addresses the agent may listen on, enforced at start-up before anything
// is served, and the private/overlay address classes that the listen policy,
// the security posture, the notifier host check and the peer watchdog share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr size_t kMaxListenEndpoints = 8;

// The endpoints of a comma-separated listen text: trimmed, empty and repeated
// items dropped (the first occurrence keeps its place).
std::vector<std::string> agentListenAddresses(std::string_view listen);

// "" when the listen text is acceptable on `platform` ("linux", "windows", ...),
// else the reason, prefixed with the offending endpoint.
std::string validateAgentListenAddresses(std::string_view listen, std::string_view platform);

// "" when one "host:port" endpoint is acceptable, else the reason.
std::string validateAgentListenAddress(std::string_view endpoint, std::string_view platform);

// True for a loopback, private, shared-overlay (100.64.0.0/10) or link-local
// IPv4 address (also written as ::ffff:a.b.c.d), and for IPv6 loopback,
// link-local and unique-local addresses. Text that is no IP address: false.
bool privateOrOverlayIP(std::string_view ip);

}  // namespace qv
