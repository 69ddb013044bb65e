// The crash-loop task: every five minutes the journal's unit failures and
// core dumps of the last ten minutes and the companion's crash summary
// become samples; the tracker turns them into loops, and a loop that starts
// or ends raises one event. It only reports: restarting a service that
// fails as it starts does not help.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "core/background_service.h"
#include "core/clock.h"
#include "core/state_writer.h"
#include "watchdog/crash_loop_tracker.h"
#include "watchdog/watchdog_events.h"

namespace qv::watchdog {

inline constexpr std::chrono::seconds kCrashLoopInterval{300};

struct CrashLoopSettings {
  std::string stateDir;
  std::string journalDirectory;  // QVWARDEN_JOURNAL_DIR, as "/logs" reads
  std::string journalctl = "journalctl";  // a bare name is looked up on PATH
  std::string companionDir;
};

// The journal query's samples, or nullopt when the query failed (the
// program missing or changeable by others, a time-out, a non-zero exit or
// output over the cap): a failed query is not "no crashes".
std::optional<std::vector<CrashSample>> journalCrashSamples(const CrashLoopSettings& settings,
                                                            Clock::WallTime now);

class CrashLoopLoop final : public BackgroundService {
 public:
  CrashLoopLoop(CrashLoopSettings settings, CrashLoopTracker& tracker, WatchdogEventSink& events,
                StateWriter& writer, Clock& clock);
  ~CrashLoopLoop() override;

  void runOnce(std::stop_token stop) override;
  std::chrono::nanoseconds interval() const override { return kCrashLoopInterval; }

 private:
  CrashLoopSettings settings_;
  CrashLoopTracker& tracker_;
  WatchdogEventSink& events_;
  StateWriter& writer_;
  Clock& clock_;
  std::string alertPath_;
  bool loaded_ = false;  // the alert state is read at the first cycle
  CrashAlertState alert_;
};

}  // namespace qv::watchdog
