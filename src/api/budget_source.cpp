#include "api/budget_source.h"

namespace qv::api {

namespace {

// Splits "host:port" and "[host]:port" the way a dialer would; nullopt-like
// empty result when the text is not of that shape.
bool splitHost(std::string_view text, std::string_view& host) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = text.substr(1, close - 1);
    return true;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return false;  // no port, or a bare IPv6 address
  }
  host = text.substr(0, colon);
  return true;
}

}  // namespace

std::string budgetSource(std::string_view peerAddress) {
  std::string_view host;
  std::string source = splitHost(peerAddress, host) ? std::string(host) : std::string(peerAddress);
  if (source.empty()) return "unknown";
  return source;
}

}  // namespace qv::api
