/*
 * Runs one crash-loop cycle per interval as a background service. On the first cycle it loads the
 * saved alert state; on every cycle it gathers journal and companion samples. Samples go to the
 * shared tracker, and the loops it returns are checked against alert_ to pick events. A journal
 * query that fails marks the journal origin as held instead of supplying an empty sample list. The
 * alert state is written back only in cycles that raised events.
 */
#include "watchdog/crash_loop_loop.h"

#include "core/runners.h"
#include "core/state_files.h"
#include "diagnostics/log_reader.h"
#include "platform/exec_path.h"
#include "watchdog/companion_reports.h"

namespace qv::watchdog {

std::optional<std::vector<CrashSample>> journalCrashSamples(const CrashLoopSettings& settings,
                                                            Clock::WallTime now) {
  std::string program = settings.journalctl;
  // A bare name is resolved through PATH first, so the check below sees the real path that will be
  // run.
  if (program.find('/') == std::string::npos) program = platform::findExecutable(program);
  // A program that fails toolExecutionSafe is never run, and the query counts as failed.
  if (!toolExecutionSafe(program)) return std::nullopt;
  diagnostics::JournalRun run =
      diagnostics::runJournalCommand(program, crashJournalArgs(now, settings.journalDirectory));
  if (!run.ok) return std::nullopt;
  return parseJournalCrashSamples(run.output, now);
}

CrashLoopLoop::CrashLoopLoop(CrashLoopSettings settings, CrashLoopTracker& tracker,
                             WatchdogEventSink& events, StateWriter& writer, Clock& clock)
    : BackgroundService("crash loops", clock),
      settings_(std::move(settings)),
      tracker_(tracker),
      events_(events),
      writer_(writer),
      clock_(clock),
      alertPath_(joinPath(settings_.stateDir, kCrashLoopEventsFileName)) {}

// Stops the background work before the members it uses are destroyed.
CrashLoopLoop::~CrashLoopLoop() { stop(); }

void CrashLoopLoop::runOnce(std::stop_token) {
  if (!loaded_) {
    loaded_ = true;
    // Unreadable: already reported loops may be reported again.
    if (auto text = readPrivateRegularFileBounded(alertPath_, kStateFileLimit)) {
      if (auto state = decodeCrashAlertState(*text)) alert_ = std::move(*state);
    }
  }
  const Clock::WallTime now = clock_.now();
  std::vector<CrashSample> samples;
  std::set<std::string> held;
  if (auto journal = journalCrashSamples(settings_, now)) {
    samples = std::move(*journal);
  } else {
    // The journal origin is passed to the tracker as held, so a failed query is not read as "no
    // crashes".
    held.insert(std::string(kJournalOrigin));
  }
  for (CrashSample& sample : sentinelCrashReportSamples(settings_.companionDir, now))
    samples.push_back(std::move(sample));
  const std::vector<CrashLoop> loops = tracker_.observe(samples, now, held);
  const std::vector<CrashLoopEvent> events = crashLoopEvents(loops, alert_);
  for (const CrashLoopEvent& e : events) events_.raise(e.severity, e.kind, e.detail, e.key);
  // A failed write only means a loop may be reported again after a restart.
  if (!events.empty()) (void)writer_.write(alertPath_, encodeCrashAlertState(alert_));
}

}  // namespace qv::watchdog
