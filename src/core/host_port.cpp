/*
 * Splits host:port text into views at the last colon, and checks that a port is a decimal number
 * from 1 to 65535.
 */
#include "core/host_port.h"

#include <algorithm>

#include "core/text.h"

namespace qv {

std::optional<HostPort> splitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort hp;
  size_t hostFrom = 0;
  size_t portSearchFrom = 0;
  if (text.front() == '[') {
    const size_t end = text.find(']');
    // The closing bracket must sit just before the last colon. So "[::1]:80" gives host "::1",
    // while "[::1]x:80" is refused.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    hp.host = text.substr(1, end - 1);
    hostFrom = 1;
    portSearchFrom = end + 1;
  } else {
    hp.host = text.substr(0, colon);
    if (hp.host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // A bracket anywhere else, whether in the host or in the port, rejects the text.
  if (text.find('[', hostFrom) != std::string_view::npos) return std::nullopt;
  if (text.find(']', portSearchFrom) != std::string_view::npos) return std::nullopt;
  hp.port = text.substr(colon + 1);
  return hp;
}

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto n = parseUint64(port);
  return n && *n >= 1 && *n <= 65535;
}

}  // namespace qv
