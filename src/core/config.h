// The agent's merged configuration: environment, "agent.conf", an optional
// JSON file and the rotated bearer credential, merged once at start-up by
// loadConfig and read-only afterwards (the bearer credential is owned by its
// own store from then on).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace qv {

struct Thresholds {
  double cpuPct = 90;
  double diskPct = 90;
  bool netLoss = false;
  int64_t fail2banPerHour = 20;
  double gpuTempC = 85;
};

struct Notifier {
  std::string kind;
  std::string url;
  std::string priority;
};

struct Caps {
  bool allowActions = false;
  bool allowReboot = false;
  bool allowUpdate = false;
};

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8799";
inline constexpr std::string_view kDefaultStateDir = "/var/lib/quorvane";

struct Config {
  std::string listen{kDefaultListen};
  std::string token;
  std::string stateDir{kDefaultStateDir};
  std::string name;
  std::vector<std::string> mode{"endpoint"};
  std::string controlURL;
  std::string controlToken;
  std::string controlFingerprint;
  int64_t intervalSec = 30;
  Thresholds thresholds;
  std::vector<Notifier> notifiers;
  std::vector<std::string> services;
  Caps initCaps;
  // The initial watchdog policy object as given (decoded by the watchdog policy's owner).
  Json initWatchdog;
  std::string releaseKey;
  // "unreadable" or "invalid" when the JSON configuration could not be used;
  // start-up records it as the "config" entry of the state-health registry.
  std::string jsonDegradation;

  bool hasMode(std::string_view m) const;
};

// Merges the four layers; never fails (only the JSON file reports trouble,
// through `jsonDegradation`).
Config loadConfig();

// The lenient readers of the JSON configuration's "thresholds" object and
// "notifiers" list (key case ignored, unknown keys skipped), shared with user
// mode's own file. A null value leaves `out` as it was. Thresholds keep every
// field that decoded beside one of the wrong type; notifiers are replaced only
// when the whole list decodes. The first error is returned.
Status decodeThresholds(const Json& value, Thresholds& out);
Status decodeNotifiers(const Json& value, std::vector<Notifier>& out);
// A threshold of 0 means its default: 90 %, 90 %, 20 bans an hour, 85 °C.
void applyThresholdDefaults(Thresholds& thresholds);

// Whether the run modes (`Config::mode`) include `mode`, exactly as written.
bool modesInclude(const std::vector<std::string>& modes, std::string_view mode);

// The rotated bearer credential's file in the state directory, and the rule a
// credential must meet (32 to 256 printable ASCII characters, no space).
inline constexpr std::string_view kAuthTokenFileName = "auth-token";
inline constexpr size_t kMinBearerToken = 32;
inline constexpr size_t kMaxBearerToken = 256;
bool validBearerToken(std::string_view token);

// The host name, or "server" when it is empty or cannot be read.
std::string hostname();

// Adds flags named in a comma list ("all", "actions", "reboot", "update"); never clears.
void applyInitCaps(Caps& caps, std::string_view text);

}  // namespace qv
