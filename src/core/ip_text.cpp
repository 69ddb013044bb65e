/*
 * Wraps inet_pton so the whole view must be the address. Empty, oversized or NUL-containing text
 * is rejected before a NUL-terminated copy is parsed.
 */
#include "core/ip_text.h"

#include <arpa/inet.h>

#include <string>

namespace qv {
namespace {

// Longer than any address text (45 characters for the longest IPv6 form).
constexpr size_t kMaxAddressText = 64;

bool parse(int family, std::string_view text, void* out) {
  // The size cap turns away long text before it is copied.
  if (text.empty() || text.size() > kMaxAddressText) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  // inet_pton returns 1 only on a full parse; 0 for bad text and -1 for an unknown family both
  // become false.
  return ::inet_pton(family, s.c_str(), out) == 1;
}

}  // namespace

bool parseIPv4(std::string_view text, in_addr& out) { return parse(AF_INET, text, &out); }

bool parseIPv6(std::string_view text, in6_addr& out) { return parse(AF_INET6, text, &out); }

bool isIPLiteral(std::string_view text) {
  in_addr v4{};
  in6_addr v6{};
  return parseIPv4(text, v4) || parseIPv6(text, v6);
}

}  // namespace qv
