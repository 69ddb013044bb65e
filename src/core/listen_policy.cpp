#include "core/listen_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "core/host_port.h"
#include "core/ip_text.h"
#include "core/text.h"

namespace qv {
namespace {

constexpr std::string_view kNoEndpoint = "listen must name at least one host:port endpoint";
constexpr std::string_view kNotHostPort = "listen must be one explicit host:port endpoint";
constexpr std::string_view kBadPort = "listen port must be between 1 and 65535";
constexpr std::string_view kBadZone = "listen IPv6 zone is invalid";
constexpr std::string_view kWildcard = "wildcard helper listeners are not allowed";
constexpr std::string_view kNeedsIP = "Unix helper listeners require an explicit IP address";
constexpr std::string_view kNotPrivate =
    "helper listeners are limited to loopback, private, VPN, or link-local addresses";

// A zone after '%' must be non-empty and made only of ASCII letters, digits, '.', '_' and '-':
// "eth0" passes, while "" and "eth 0" fail.
bool validZone(std::string_view zone) {
  if (zone.empty()) return false;
  return std::all_of(zone.begin(), zone.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// An address in one form: IPv4 (including the IPv4-mapped IPv6 form) or IPv6.
struct ParsedIP {
  // Set for plain IPv4 and for the mapped form; v4addr is then the value the range and wildcard
  // tests use.
  bool v4 = false;
  uint32_t v4addr = 0;  // host byte order
  // Raw bytes of an IPv6 parse; they stay all zero when the text was plain IPv4.
  std::array<unsigned char, 16> v6{};
};

std::optional<ParsedIP> parseIP(std::string_view text) {
  ParsedIP ip;
  in_addr a4{};
  // Dotted-quad is tried first, so plain IPv4 text never reaches the IPv6 parser.
  if (parseIPv4(text, a4)) {
    ip.v4 = true;
    ip.v4addr = ntohl(a4.s_addr);
    return ip;
  }
  in6_addr a6{};
  if (!parseIPv6(text, a6)) return std::nullopt;
  std::copy(std::begin(a6.s6_addr), std::end(a6.s6_addr), ip.v6.begin());
  // The mapped form ::ffff:a.b.c.d is ten zero bytes, then two 0xff bytes, then the IPv4 address
  // in the last four bytes.
  static constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0,    0,
                                                               0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.v6.begin())) {
    ip.v4 = true;
    ip.v4addr = (uint32_t{ip.v6[12]} << 24) | (uint32_t{ip.v6[13]} << 16) |
                (uint32_t{ip.v6[14]} << 8) | uint32_t{ip.v6[15]};
  }
  return ip;
}

bool unspecified(const ParsedIP& ip) {
  if (ip.v4) return ip.v4addr == 0;
  return std::all_of(ip.v6.begin(), ip.v6.end(), [](unsigned char b) { return b == 0; });
}

bool inV4(uint32_t addr, uint32_t net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (addr & mask) == net;
}

bool qualifies(const ParsedIP& ip) {
  if (ip.v4) {
    const uint32_t a = ip.v4addr;
    return inV4(a, 0x0A000000, 8) ||   // 10.0.0.0/8
           inV4(a, 0xAC100000, 12) ||  // 172.16.0.0/12
           inV4(a, 0xC0A80000, 16) ||  // 192.168.0.0/16
           inV4(a, 0x64400000, 10) ||  // 100.64.0.0/10, shared space of overlay VPNs
           inV4(a, 0x7F000000, 8) ||   // loopback
           inV4(a, 0xA9FE0000, 16);    // link-local
  }
  const auto& b = ip.v6;
  // IPv6 loopback is exactly ::1, fifteen zero bytes and then 1.
  bool loopback =
      std::all_of(b.begin(), b.end() - 1, [](unsigned char x) { return x == 0; }) && b[15] == 1;
  bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
  bool uniqueLocal = (b[0] & 0xfe) == 0xfc;                // fc00::/7
  return loopback || linkLocal || uniqueLocal;
}

}  // namespace

std::vector<std::string> agentListenAddresses(std::string_view listen) {
  std::vector<std::string> out;
  // Example: " a:1, ,a:1,b:2 " yields ["a:1", "b:2"]; repeats are compared after trimming.
  for (std::string_view item : splitText(listen, ",")) {
    std::string_view endpoint = trimSpace(item);
    if (endpoint.empty()) continue;
    if (std::find(out.begin(), out.end(), endpoint) != out.end()) continue;
    out.emplace_back(endpoint);
  }
  return out;
}

Status validateAgentListenAddresses(std::string_view listen, std::string_view platform) {
  const auto endpoints = agentListenAddresses(listen);
  if (endpoints.empty()) return fail(ErrorKind::kInvalid, std::string(kNoEndpoint));
  // The count is taken after repeats are dropped, so naming one endpoint several times does not
  // use up kMaxListenEndpoints.
  if (endpoints.size() > kMaxListenEndpoints) {
    return fail(ErrorKind::kInvalid,
                "listen names more than " + std::to_string(kMaxListenEndpoints) + " endpoints");
  }
  for (const auto& endpoint : endpoints) {
    // Checking stops at the first bad endpoint, and its error text is prefixed with that endpoint.
    if (Status st = validateAgentListenAddress(endpoint, platform); !st) {
      return wrapError(endpoint, st.error());
    }
  }
  return ok();
}

Status validateAgentListenAddress(std::string_view endpoint, std::string_view platform) {
  // kInvalid marks text that is no usable endpoint; kRefused marks a well-formed endpoint the
  // policy forbids.
  auto invalid = [](std::string_view reason) {
    return fail(ErrorKind::kInvalid, std::string(reason));
  };
  auto refused = [](std::string_view reason) {
    return fail(ErrorKind::kRefused, std::string(reason));
  };
  auto hp = splitHostPort(trimSpace(endpoint));
  // An empty host such as ":8080" is invalid here rather than being treated as a wildcard.
  if (!hp || hp->host.empty()) return invalid(kNotHostPort);
  if (!validPort(hp->port)) return invalid(kBadPort);

  // Any run of '[' or ']' at either end is dropped, so a host still written "[::1]" is tested as
  // "::1".
  std::string_view host = hp->host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // rfind takes the last '%'; the zone is checked and then cut off, because the address parser
  // accepts no zone.
  if (size_t pct = host.rfind('%'); pct != std::string_view::npos) {
    if (!validZone(host.substr(pct + 1))) return invalid(kBadZone);
    host = host.substr(0, pct);
  }

  auto ip = parseIP(host);
  // Wildcards are refused on every platform, before the platform branch is reached.
  if (ip && unspecified(*ip)) return refused(kWildcard);
  // On Windows a name or a public address passes; elsewhere only a literal IP in a qualifying
  // range does.
  if (platform != "windows") {
    if (!ip) return refused(kNeedsIP);
    if (!qualifies(*ip)) return refused(kNotPrivate);
  }
  return ok();
}

bool privateOrOverlayIP(std::string_view ip) {
  // Brackets and zones are not stripped here, so "[::1]" and "fe80::1%eth0" both give false.
  auto parsed = parseIP(ip);
  return parsed && qualifies(*parsed);
}

}  // namespace qv
