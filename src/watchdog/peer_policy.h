// The peer watchdog's policy: which neighbours this agent watches for
// another machine, and the power controller that switches each one off and
// on when it stops answering. It lives in "peer-watchdog.json"; the record
// here is plain data with its two JSON forms (the stored file, which keeps a
// Home Assistant token, and the route's answer, which never shows one).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace qv::watchdog {

inline constexpr std::string_view kPeerWatchdogFileName = "peer-watchdog.json";
inline constexpr int64_t kPeerWatchdogSchema = 1;
inline constexpr size_t kMaxPeerTargets = 32;
inline constexpr std::string_view kTooManyPeerTargets = "too many peer watchdog targets (maximum 32)";

struct PeerPowerController {
  std::string kind;     // "homeassistant", "shelly", "tasmota" or "http" (trimmed, any case)
  std::string baseURL;  // Home Assistant: base URL; Shelly/Tasmota: the device's IP address
  std::string entity;   // Home Assistant: "domain.name"; Shelly/Tasmota: relay channel
  std::string token;    // Home Assistant: long-lived access token (never answered)
  std::string onURL;
  std::string offURL;
  std::string statusURL;
  int64_t offSeconds = 0;  // 2..120

  bool operator==(const PeerPowerController&) const = default;
};

struct PeerWatch {
  std::string id;
  std::string name;
  std::string host;
  std::vector<int64_t> ports;
  int64_t failureSec = 0;
  int64_t cooldownSec = 0;  // 0: 1800
  PeerPowerController power;

  bool operator==(const PeerWatch&) const = default;
};

struct PeerWatchdog {
  int64_t schema = 0;
  bool enabled = false;
  int64_t intervalSec = 0;  // 0 (or below 30 at run time): 60
  std::vector<PeerWatch> targets;

  bool operator==(const PeerWatchdog&) const = default;
};

// {schema 1, disabled, no targets}: what runs without a usable file.
PeerWatchdog disabledPeerWatchdog();

// The controller's kind trimmed and lower-cased.
std::string peerPowerKind(const PeerPowerController& controller);
// `cooldownSec`, 1800 when 0.
int64_t effectiveCooldownSec(const PeerWatch& target);
// `intervalSec`, 60 when below 30.
int64_t effectivePeerIntervalSec(const PeerWatchdog& policy);

// The stored form: every field in record order, `schema` left out when 0,
// the controller's texts left out when empty, the token included.
Json peerWatchdogJson(const PeerWatchdog& policy);
// What "/peer-watchdog" answers: the stored form without any token.
Json peerWatchdogAnswerJson(const PeerWatchdog& policy);
// The content of "peer-watchdog.json": two-space indentation.
std::string encodePeerWatchdogFile(const PeerWatchdog& policy);

// A controller's request: one JSON object, nothing but space after it,
// exact key names and no unknown key at any level. kInvalid otherwise.
Result<PeerWatchdog> decodePeerWatchdogRequest(std::string_view body);
// The stored file: keys matched regardless of case, unknown keys ignored.
Result<PeerWatchdog> decodePeerWatchdogFile(std::string_view text);

}  // namespace qv::watchdog
