// Crash-loop detection's state: which services or programs terminated at
// least three times in the last ten minutes, since when, and which loops
// have been reported ("crashloop-events.json", so a loop that lasts across
// a restart is not reported twice and one that ended meanwhile is reported
// as recovered). The tracker is read by "/watchdog" and the metrics
// snapshot while the loop observes, under its own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/clock.h"
#include "json/json.h"
#include "watchdog/crash_samples.h"

namespace qv::watchdog {

inline constexpr std::string_view kCrashLoopEventsFileName = "crashloop-events.json";
inline constexpr int64_t kCrashLoopThreshold = 3;

struct CrashLoop {
  std::string key;  // "{source}:{name}"
  std::string source;
  std::string name;
  int64_t restarts = 0;
  std::string since;  // first detection, UTC, RFC 3339 to the second
  std::string detail;
  std::string origin;  // internal: which query saw it

  bool operator==(const CrashLoop&) const = default;
};

// key, source, name, restarts, since, detail (left out when empty); the
// reserved total, lastExit and gaveUp are never set and so never written.
Json crashLoopJson(const CrashLoop& loop);

// The event's text: the source's base sentence, the detail, and for a
// service the reminder that restarting one that fails as it starts won't help.
std::string crashLoopDetail(const CrashLoop& loop);

// The reported loops: key to the `since` of the loop that was reported.
struct CrashAlertState {
  std::map<std::string, std::string> alerted;
};
Result<CrashAlertState> decodeCrashAlertState(std::string_view text);
std::string encodeCrashAlertState(const CrashAlertState& state);

struct CrashLoopEvent {
  std::string severity;
  std::string kind;
  std::string detail;
  std::string key;

  bool operator==(const CrashLoopEvent&) const = default;
};

// New loops (ascending key) are recorded in `state` with a "watchdog_crashloop"
// each; alerted keys no longer looping are removed with a
// "watchdog_crashloop_recovered" each.
std::vector<CrashLoopEvent> crashLoopEvents(const std::vector<CrashLoop>& loops,
                                            CrashAlertState& state);

class CrashLoopTracker {
 public:
  // The loops of this observation: samples with at least three terminations,
  // keeping their first detection time. Loops of a `held` origin (its query
  // failed) keep their last state whatever the samples say; every other key
  // that is not a loop now forgets its detection time.
  std::vector<CrashLoop> observe(const std::vector<CrashSample>& samples, Clock::WallTime now,
                                 const std::set<std::string>& held = {});

  // The current loops sorted by key; empty (never absent) when none.
  std::vector<CrashLoop> snapshot() const;
  std::vector<Json> snapshotJson() const;
  // The sum of the current loops' restarts; nullopt before the first observation.
  std::optional<int64_t> restartTotal() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Clock::WallTime> detected_;
  std::map<std::string, CrashLoop> loops_;
  bool ready_ = false;
};

}  // namespace qv::watchdog
