/*
 * Checks peer watchdog policies before use. validatePeerWatchdog bounds the interval and the
 * target count, then validateTarget trims and checks each target and passes its power settings to
 * validatePeerPower. That function uses privatePowerURL for plain HTTP controllers and builds a
 * status request as a last check for Home Assistant. Every refusal is kInvalid with a fixed
 * message, and the first broken rule ends the walk.
 */
#include "watchdog/peer_validation.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <set>

#include "core/ip_text.h"
#include "core/listen_policy.h"
#include "core/text.h"
#include "watchdog/peer_power.h"

namespace qv::watchdog {
namespace {

constexpr size_t kMaxIdName = 128;
constexpr size_t kMaxURL = 2048;
constexpr size_t kMaxToken = 8192;
// Each side of a Home Assistant entity id is capped separately, so an entity is at most 257 bytes
// counting the dot.
constexpr size_t kMaxEntityPart = 128;

std::unexpected<Error> refuse(std::string message) {
  return fail(ErrorKind::kInvalid, std::move(message));
}

// Both bounds are inclusive: outside(300, 300, 21600) is false.
bool outside(int64_t value, int64_t low, int64_t high) { return value < low || value > high; }

void trimInPlace(std::string& text) { text = std::string(trimSpace(text)); }

bool validLabel(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIdName && noControlBytes(text);
}

bool entityPart(std::string_view part) {
  if (part.empty() || part.size() > kMaxEntityPart) return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// "domain.name", each part lower-case letters, digits and "_".
bool validEntity(std::string_view entity) {
  // A second dot ends up inside one of the parts, whose character check refuses it, so "light.a.b"
  // fails just as "light" does.
  auto [domain, name, found] = cut(entity, ".");
  return found && entityPart(domain) && entityPart(name);
}

// A relay number: one or two digits (anything else would reach the
// controller's command text; "1 Off" would make a status request switch).
bool validChannel(std::string_view channel) {
  // "", "0" and "12" pass; "123" and "1a" fail. An empty channel leaves the choice of relay to the
  // request builder.
  return channel.empty() ||
         (channel.size() <= 2 &&
          std::all_of(channel.begin(), channel.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

Status validateTarget(PeerWatch& t, std::set<std::string>& ids) {
  // Trimming writes back into the policy, so the stored values are the trimmed ones and the
  // duplicate check compares trimmed ids: " a" and "a" collide.
  trimInPlace(t.id);
  trimInPlace(t.name);
  trimInPlace(t.host);
  // The set is shared by all targets of one policy, so an insert that reports no insertion means
  // an earlier target used the id.
  if (!validLabel(t.id) || !ids.insert(t.id).second) {
    return refuse("peer watchdog target ID is missing, invalid, or duplicated");
  }
  if (!validLabel(t.name)) return refuse("peer watchdog target name is missing or invalid");
  if (!isIPLiteral(t.host) || !privateOrOverlayIP(t.host) || loopbackIP(t.host)) {
    return refuse("peer watchdog targets must use a literal private, link-local, or VPN IP address");
  }
  if (t.ports.size() < 2 || t.ports.size() > 16) {
    return refuse("peer watchdog targets need between 2 and 16 independent TCP ports");
  }
  std::set<int64_t> ports;
  for (int64_t port : t.ports) {
    if (outside(port, 1, 65535) || !ports.insert(port).second) {
      return refuse("peer watchdog target ports must be unique values from 1 to 65535");
    }
  }
  // The outage must last from 5 minutes to 6 hours before any action.
  if (outside(t.failureSec, 300, 21600)) {
    return refuse("peer watchdog failure duration must be between 300 and 21600 seconds");
  }
  // A cooldown of 0 skips the range check. Any other value must lie between 30 minutes and 7 days.
  if (t.cooldownSec != 0 && outside(t.cooldownSec, 1800, 604800)) {
    return refuse("peer watchdog cooldown must be between 1800 and 604800 seconds");
  }
  if (auto st = validatePeerPower(t.power); !st) {
    return refuse(t.name + ": " + st.error().message);
  }
  return ok();
}

}  // namespace

bool loopbackIP(std::string_view text) {
  in_addr v4{};
  if (parseIPv4(text, v4)) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (!parseIPv6(text, v6)) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4-mapped address holds the IPv4 bytes in its last four, so byte 12 is the first octet of
  // ::ffff:127.0.0.1.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Result<std::string> privatePowerURL(std::string_view text) {
  const std::string_view url = trimSpace(text);
  if (url.empty() || url.size() > kMaxURL) return refuse("power controller URL is empty or too long");
  constexpr std::string_view kBadURL =
      "power controller URLs must be http(s) URLs without credentials or fragments";
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return refuse(std::string(kBadURL));
  const std::string scheme = toLowerAscii(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || parsed->has_userinfo() ||
      parsed->has_fragment() || parsed->encoded_host().empty()) {
    return refuse(std::string(kBadURL));
  }
  std::string_view host = parsed->encoded_host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!isIPLiteral(host) || !privateOrOverlayIP(host)) {
    return refuse("power controller URLs must use a literal private-network IP address");
  }
  // The trimmed input is returned as given, not a re-serialised form of the parsed URL.
  return std::string(url);
}

Status validatePeerPower(const PeerPowerController& controller) {
  const std::string kind = peerPowerKind(controller);
  if (kind != "homeassistant" && kind != "shelly" && kind != "tasmota" && kind != "http") {
    return refuse("unsupported peer power controller");
  }
  // The off dwell applies to every controller kind and is checked before the kind-specific rules.
  if (outside(controller.offSeconds, 2, 120)) {
    return refuse("power-off dwell must be between 2 and 120 seconds");
  }
  if (kind == "http") {
    // All three URLs of a plain HTTP controller must pass. The first failing one's error is passed
    // on unchanged.
    for (const std::string* url : {&controller.statusURL, &controller.offURL, &controller.onURL}) {
      if (auto checked = privatePowerURL(*url); !checked) return std::unexpected(checked.error());
    }
    return ok();
  }
  if (kind == "shelly" || kind == "tasmota") {
    // For these kinds the base URL field holds a bare IP literal, not a URL, and the entity field
    // holds the relay channel.
    const std::string_view base = trimSpace(controller.baseURL);
    if (!isIPLiteral(base) || !privateOrOverlayIP(base)) {
      return refuse("the power controller must use a literal private-network IP address");
    }
    if (!validChannel(trimSpace(controller.entity))) {
      return refuse("power controller channel must be a relay number");
    }
    return ok();
  }
  // Only Home Assistant remains here, given the kind check above.
  const std::string_view entity = trimSpace(controller.entity);
  const std::string_view token = trimSpace(controller.token);
  if (entity.empty() || token.empty()) return refuse("Home Assistant entity and token are required");
  if (!validEntity(entity)) return refuse("Home Assistant entity must use a domain.name identifier");
  if (token.size() > kMaxToken || !noControlBytes(token)) {
    return refuse("Home Assistant token is invalid");
  }
  // Building the status request catches anything peerPowerRequest itself refuses. The request is
  // then discarded.
  auto request = peerPowerRequest(controller, PeerPowerOperation::kStatus);
  if (!request) return std::unexpected(request.error());
  return ok();
}

Status validatePeerWatchdog(PeerWatchdog& policy) {
  // An interval of 0 skips the range check.
  if (policy.intervalSec != 0 && outside(policy.intervalSec, 30, 600)) {
    return refuse("peer watchdog interval must be between 30 and 600 seconds");
  }
  if (policy.targets.size() > kMaxPeerTargets) {
    return refuse(std::string(kTooManyPeerTargets));
  }
  std::set<std::string> ids;
  for (PeerWatch& t : policy.targets) {
    if (auto st = validateTarget(t, ids); !st) return st;
  }
  return ok();
}

}  // namespace qv::watchdog
