#include "core/private_host.h"

#include <string>

#include "core/listen_policy.h"
#include "core/text.h"

namespace qv {

bool privateNotifierHost(std::string_view host) {
  std::string_view trimmed = trimSpace(host);
  if (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  const std::string name = toLowerAscii(trimmed);
  if (name == "localhost" || endsWith(name, ".localhost")) return true;
  std::string_view literal = name;
  // A URL writes an IPv6 literal in brackets; the address is what is inside.
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  return privateOrOverlayIP(literal);
}

}  // namespace qv
