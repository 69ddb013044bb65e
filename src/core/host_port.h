// The one host:port split of the agent (listen endpoints, watchdog targets,
// probes): the port follows the last colon; a host with colons of its own
// must be in brackets, and brackets appear nowhere else.
#pragma once

#include <optional>
#include <string_view>

namespace qv {

struct HostPort {
  std::string_view host;  // without the brackets
  std::string_view port;  // as written; see validPort
};

// Views into `text`; nullopt when it does not split.
std::optional<HostPort> splitHostPort(std::string_view text);

// Digits only (a sign or space would reach a connect as part of the port), 1..65535.
bool validPort(std::string_view port);

}  // namespace qv
