/*
 * Classifies the listen endpoints by exposure, names overlay networks from interface names and
 * addresses, and gathers every probe into PostureFacts, which postureJson then writes.
 * collectPosture calls the platform probes and the supplied functions. listenerPostureAll ranks
 * endpoints through kScopeOrder, and both the listener and the overlay checks read addresses
 * through parseAddress.
 */
#include "api/posture_report.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>

#include "core/build_info.h"
#include "core/file_digest.h"
#include "core/host_port.h"
#include "core/ip_text.h"
#include "core/listen_policy.h"
#include "core/text.h"
#include "platform/os_release.h"
#include "platform/privilege.h"
#include "platform/state_protection.h"
#include "platform/system_info.h"

namespace qv::api {
namespace {

// Safest first: a later scope wins.
constexpr std::array<std::string_view, 6> kScopeOrder = {"loopback", "private", "hostname",
                                                         "public",   "all",     "invalid"};

// A scope outside the table ranks 6, above "invalid".
size_t scopeRank(std::string_view scope) {
  auto it = std::find(kScopeOrder.begin(), kScopeOrder.end(), scope);
  return static_cast<size_t>(it - kScopeOrder.begin());
}

// An address as IPv4 (also from its IPv4-mapped IPv6 form) or IPv6.
struct Address {
  // v4addr is in host byte order, so the mask and shift tests below read it as written.
  bool v4 = false;
  uint32_t v4addr = 0;
  in6_addr v6{};
};

std::optional<Address> parseAddress(std::string_view text) {
  Address a;
  in_addr a4{};
  if (parseIPv4(text, a4)) {
    a.v4 = true;
    a.v4addr = ntohl(a4.s_addr);
    return a;
  }
  if (!parseIPv6(text, a.v6)) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&a.v6)) {
    const unsigned char* b = a.v6.s6_addr;
    a.v4 = true;
    a.v4addr = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
  }
  return a;
}

bool unspecifiedAddress(const Address& a) {
  return a.v4 ? a.v4addr == 0 : IN6_IS_ADDR_UNSPECIFIED(&a.v6);
}

bool loopbackAddress(const Address& a) {
  return a.v4 ? (a.v4addr >> 24) == 127 : IN6_IS_ADDR_LOOPBACK(&a.v6);
}

bool sharedOverlayAddress(const Address& a) { return a.v4 && (a.v4addr & 0xFFC00000u) == 0x64400000u; }

}  // namespace

ListenerPosture listenerPosture(std::string_view endpoint) {
  auto hp = splitHostPort(trimSpace(endpoint));
  if (!hp || !validPort(hp->port)) return {"invalid", 0};
  const int port = static_cast<int>(*parseUint64(hp->port));
  std::string_view host = trimSpace(hp->host);
  // Brackets and spaces left on either side are stripped, so "[::1]" and "::1" are judged alike.
  while (!host.empty() && (host.front() == '[' || host.front() == ']' || host.front() == ' ')) {
    host.remove_prefix(1);
  }
  while (!host.empty() && (host.back() == '[' || host.back() == ']' || host.back() == ' ')) {
    host.remove_suffix(1);
  }
  // "fe80::1%eth0": the zone names the interface, the address is what counts.
  if (size_t pct = host.find('%'); pct != std::string_view::npos) host = host.substr(0, pct);
  // An empty host, as in ":8799", counts as "all".
  if (host.empty()) return {"all", port};
  auto address = parseAddress(host);
  // Any text that is not an IP address, such as a name, is "hostname" without being resolved.
  if (!address) return {"hostname", port};
  if (unspecifiedAddress(*address)) return {"all", port};
  if (loopbackAddress(*address)) return {"loopback", port};
  if (privateOrOverlayIP(host)) return {"private", port};
  return {"public", port};
}

ListenerPosture listenerPostureAll(std::string_view listen) {
  std::optional<ListenerPosture> worst;
  for (const auto& endpoint : agentListenAddresses(listen)) {
    ListenerPosture p = listenerPosture(endpoint);
    // Strict greater keeps the first endpoint among equals; a later "public" replaces an earlier
    // "loopback".
    if (!worst || scopeRank(p.scope) > scopeRank(worst->scope)) worst = p;
  }
  return worst.value_or(ListenerPosture{"invalid", 0});
}

std::vector<std::string> overlayPosture(const std::vector<platform::NetInterface>& interfaces) {
  std::set<std::string> found;
  for (const auto& iface : interfaces) {
    const std::string name = toLowerAscii(iface.name);
    // One name tag per interface, tested in this order, so "zt-wg0" counts as zerotier only;
    // addresses are checked whatever the name.
    if (containsText(name, "tailscale")) {
      found.insert("tailscale");
    } else if (startsWith(name, "zt") || containsText(name, "zerotier")) {
      found.insert("zerotier");
    } else if (startsWith(name, "wg") || containsText(name, "wireguard")) {
      found.insert("wireguard");
    }
    for (const auto& text : iface.addresses) {
      if (auto a = parseAddress(text); a && sharedOverlayAddress(*a)) found.insert("tailscale-or-cgnat");
    }
  }
  // The set sorts and removes duplicates before copying into the vector.
  return {found.begin(), found.end()};
}

Json postureJson(const PostureFacts& f) {
  Json roles = Json::object();
  for (const auto& [role, count] : f.roleCounts) roles[role] = count;
  Json out = Json::object();
  out["schema"] = 1;
  out["version"] = std::string(kAgentVersion);
  out["os"] = f.os;
  out["arch"] = f.arch;
  out["listener"] = Json{{"scope", f.listener.scope}, {"port", f.listener.port}};
  out["firewall"] = Json{{"kind", f.firewall.kind}, {"status", f.firewall.status}};
  out["overlays"] = f.overlays;
  // Written as a constant, not probed.
  out["signingRequired"] = true;
  out["roleCounts"] = std::move(roles);
  out["releaseKeyConfigured"] = f.releaseKeyConfigured;
  if (!f.binarySHA256.empty()) out["binarySHA256"] = f.binarySHA256;
  out["privilege"] = f.privilege;
  out["stateProtection"] = f.stateProtection;
  out["processHardened"] = f.processHardened;
  out["capabilities"] = f.capabilities;
  out["capabilityCeiling"] = f.capabilityCeiling;
  return out;
}

PostureFacts collectPosture(const PostureSources& s) {
  PostureFacts f;
  f.os = platform::osDescriptiveName();
  f.arch = std::string(platform::archName());
  f.listener = listenerPostureAll(s.listen);
  f.firewall = platform::firewallPosture(s.runner, s.firewall);
  // A failed interface listing gives an empty list, so no overlays are reported.
  f.overlays = overlayPosture(platform::listNetInterfaces().value_or(std::vector<platform::NetInterface>{}));
  f.roleCounts = s.keys.roleCounts();
  // An unset function counts as no release key.
  f.releaseKeyConfigured = s.releaseKeyConfigured && s.releaseKeyConfigured();
  // The image actually running, even after a self-update replaced its path.
  f.binarySHA256 = fileSHA256("/proc/self/exe");
  f.privilege = platform::processPrivilege();
  f.stateProtection = platform::stateProtection(s.stateDir);
  f.processHardened = platform::processHardened();
  // Without a function the field keeps its empty-object default.
  if (s.capabilities) f.capabilities = s.capabilities();
  if (s.capabilityCeiling) f.capabilityCeiling = s.capabilityCeiling();
  return f;
}

}  // namespace qv::api
