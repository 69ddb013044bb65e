// User mode ("--user-once"): one monitoring pass for an ordinary user, with no
// service, server or control. A pass takes one snapshot, evaluates it against
// the conditions the previous pass left in the user's folder, notifies the
// user's own targets of what started or stopped, and leaves the conditions,
// the snapshot and a week of history points (at one pass every 5 minutes)
// there. A scheduler outside the agent (a systemd user timer, cron) repeats it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/http_client.h"
#include "json/json.h"
#include "metrics/metrics_collector.h"
#include "metrics/metrics_snapshot.h"
#include "monitor/evaluate.h"
#include "platform/command_runner.h"

namespace qv::monitor {

inline constexpr const char* kUserConfigName = "user.json";
inline constexpr const char* kUserConditionsName = "conditions.json";
inline constexpr const char* kUserSnapshotName = "snapshot.json";
inline constexpr const char* kUserHistoryName = "history.jsonl";
inline constexpr size_t kUserHistoryLimit = 2016;           // a week of 5-minute passes
inline constexpr size_t kUserHistoryLineLimit = 64u << 10;  // a longer line is dropped alone
inline constexpr int64_t kUserHistoryReadLimit = 1 << 20;   // 2016 points are about 300 KiB

// "user.json" as written by the user.
struct UserModeConfig {
  std::string name;
  Thresholds thresholds{0, 0, false, 0, 0};
  std::vector<Notifier> notifiers;
  std::vector<std::string> services;
};

struct UserModeConfigRead {
  UserModeConfig config;
  // "" (fine or missing), "invalid" (kept what decoded) or "unreadable".
  std::string degradation;
};

// Each field decodes on its own: one of the wrong type stays empty and the
// others are kept; text that is not JSON decodes nothing.
UserModeConfigRead decodeUserModeConfig(std::string_view text);
UserModeConfigRead readUserModeConfig(const std::string& path);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
using HomeLookup = std::function<std::optional<std::string>(uint32_t uid)>;

// The trimmed QVWARDEN_STATE when not empty, else "{home}/.qvwarden" with
// $HOME when set and not empty, else the password database's home of `uid`.
// Error: "no home folder: $HOME is not set and uid {uid} has no home directory".
Result<std::string> userModeStateDir(const EnvLookup& env, uint32_t uid, const HomeLookup& homeOf);

// A missing or undecodable file gives no conditions.
Conditions loadUserModeConditions(const std::string& path);
Status saveUserModeConditions(const std::string& path, const Conditions& conditions);

struct UserModeHistoryPoint {
  std::string ts;
  std::optional<double> cpu;
  std::optional<double> load1;
  std::optional<double> memPct;
  std::optional<double> diskPct;
  int64_t active = 0;
};
// Keys ts, cpu, load1, memPct, diskPct, active; absent values left out.
Json toJson(const UserModeHistoryPoint& point);
UserModeHistoryPoint userModeHistoryPointFrom(std::string ts, const MetricsSnapshot& snapshot,
                                              int64_t active);

// The history after appending `line` to `existing`: lines trimmed, blank
// ones and any longer than 64 KiB dropped, the newest 2016 kept.
std::vector<std::string> userModeHistoryLines(std::string_view existing, std::string line);
// Reads the newest 1 MiB of a regular file (never a link, FIFO or directory
// in its place), appends the point and rewrites the file privately; failures
// are ignored.
void appendUserModeHistory(const std::string& path, const UserModeHistoryPoint& point);

struct UserModeDeps {
  Clock& clock;
  CommandRunner& runner;
  HttpClient& client;  // the notifiers' outbound client
  std::ostream& err;   // one line per message
  EnvLookup env;
  uint32_t uid = 0;   // whose home is looked up when $HOME is not set
  HomeLookup homeOf;  // unset: the password database
  // Changes to the collector's environment (tests point it at fixtures).
  std::function<void(MetricsEnvironment&)> adjustMetrics;
};

// One pass; the exit status (0, or 1 for a missing home folder, an
// uncreatable folder, an unusable agent id or an unwritable snapshot).
int runUserMode(const UserModeDeps& deps);

}  // namespace qv::monitor
