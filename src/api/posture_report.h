// The security posture: how exposed the running agent is (listener scope,
// host firewall, overlay networks) and how well it is protected (signing,
// keys per role, release key, executable digest, privilege, state-directory
// protection, capabilities). Each probe degrades to "unknown", an empty
// value or an empty list; the report itself never fails.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/key_store.h"
#include "json/json.h"
#include "platform/command_runner.h"
#include "platform/firewall_posture.h"
#include "platform/net_interfaces.h"

namespace qv::api {

struct ListenerPosture {
  std::string scope;  // "loopback", "private", "hostname", "public", "all" or "invalid"
  int port = 0;
};

// One "host:port" endpoint. An IPv6 zone ("[fe80::1%eth0]:8799", which the
// listen policy accepts) is dropped before the address is judged.
ListenerPosture listenerPosture(std::string_view endpoint);

// The least safe of the listen text's endpoints (the first among equals);
// "invalid" with port 0 when there is none.
ListenerPosture listenerPostureAll(std::string_view listen);

// "tailscale", "zerotier", "wireguard" from interface names and
// "tailscale-or-cgnat" for any address in 100.64.0.0/10 (IPv4 or
// IPv4-mapped IPv6); sorted, each once.
std::vector<std::string> overlayPosture(const std::vector<platform::NetInterface>& interfaces);

// Everything the answer reports, gathered before it is written.
struct PostureFacts {
  std::string os;
  std::string arch;
  ListenerPosture listener;
  platform::FirewallPosture firewall;
  std::vector<std::string> overlays;
  std::map<std::string, size_t> roleCounts;
  bool releaseKeyConfigured = false;
  std::string binarySHA256;  // left out of the answer when empty
  std::string privilege;
  std::string stateProtection;
  bool processHardened = false;  // no-new-privileges and no capability at all
  Json capabilities = Json::object();
  Json capabilityCeiling = Json::object();
};

// The answer's fields in their fixed order.
Json postureJson(const PostureFacts& facts);

// Where the posture is read from. The capability flags and the release-key
// test belong to layers above this one, so they come in as functions.
struct PostureSources {
  std::string listen;    // the listen setting
  std::string stateDir;
  const KeyStore& keys;
  CommandRunner& runner;
  platform::FirewallProbeSettings firewall;
  std::function<bool()> releaseKeyConfigured;
  std::function<Json()> capabilities;
  std::function<Json()> capabilityCeiling;
};

// Runs every probe now (the firewall tool within the runner's 4 s).
PostureFacts collectPosture(const PostureSources& sources);

}  // namespace qv::api
