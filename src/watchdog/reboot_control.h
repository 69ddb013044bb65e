// Reboot control shared by the watchdog cycle, the lockup guard and the
// "snooze_reboot" action: the anti-loop stamp with its minimum interval, the
// recorded reason of the last automatic reboot, the snooze, and the reboot
// itself through the privilege broker. The stamp and the snooze live in the
// state directory so a reboot loop cannot outlive a restart of the agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "actions/reboot_control.h"
#include "base/outcome.h"
#include "base/result.h"
#include "core/audit_sink.h"
#include "core/clock.h"
#include "core/state_writer.h"
#include "platform/command_runner.h"
#include "watchdog/watchdog_effects.h"
#include "watchdog/watchdog_events.h"

namespace qv::watchdog {

inline constexpr std::string_view kRebootStampFileName = "watchdog-reboot";
inline constexpr std::string_view kRebootReasonFileName = "watchdog-reboot-reason";
inline constexpr std::string_view kRebootSnoozeFileName = "reboot-snooze";

inline constexpr int64_t kDefaultMinRebootSec = 1800;
inline constexpr int64_t kMaxSnoozeMinutes = 240;
inline constexpr int64_t kMaxSnoozeAheadSec = 86400;
// The broker answers before the machine goes down; the delay lets the
// caller's own answer (an event, an HTTP reply) leave first.
inline constexpr std::chrono::milliseconds kRebootDelay{600};
// "lastReboot" shows at most this much of the reason file.
inline constexpr int64_t kRebootReasonReadLimit = 1024;

inline constexpr std::string_view kSnoozeNeedsMinutes =
    "snooze_reboot needs a number of minutes (0 clears the snooze)";

// Whether a stamp read as `stamp` (its content, or the read's error) permits
// an automatic reboot at `now`: a missing file permits, any other read error
// or content that is not a decimal Unix time refuses, and otherwise the stamp
// must be at least `minRebootSec` (1800 when not positive) old. Arithmetic
// that would overflow refuses.
bool rebootStampPermits(const Result<std::string>& stamp, int64_t minRebootSec,
                        Clock::WallTime now);

// The snooze end a "reboot-snooze" read gives: a decimal Unix time above 0,
// after `now` and at most 86400 s after it; nullopt in every other case.
std::optional<Clock::WallTime> parseRebootSnooze(const Result<std::string>& content,
                                                 Clock::WallTime now);

// The pending list "/watchdog" shows: each entry whose dueAt is an RFC 3339
// time moved to the snooze end when that is later (a snoozed reboot waits for
// it), then sorted by dueAt as text.
std::vector<RebootPending> rebootPendingList(std::vector<RebootPending> entries,
                                             std::optional<Clock::WallTime> snoozeEnd);

// The reboot log hook: hands the reason to the system log. Replaceable so
// tests observe it instead of running `logger`.
using RebootLogHook = std::function<void(std::string_view reason)>;
// The production hook: `logger -t qvwarden "watchdog initiated reboot: {reason}"`
// through `runner`, its result ignored (no such tool: nothing happens).
RebootLogHook loggerRebootHook(CommandRunner& runner);

// A failed automatic reboot is never silent: audit "watchdog_reboot" for
// `target` with the broker's text (ok false) and a "qvwarden: " notice.
void reportFailedReboot(AuditSink& audit, std::string_view target, const Outcome& outcome);

struct RebootControlDeps {
  std::string stateDir;  // empty: no stamp can be written and no snooze is in force
  StateWriter& writer;
  Clock& clock;
  PrivilegedArgv privileged;  // the action dispatcher's runPrivilegedArgv
  RebootLogHook logHook;
  AuditSink& audit;
  WatchdogEventSink& events;
};

// The real reboot gate. Every member may be called from any thread.
class RebootControl final : public RebootGate {
 public:
  explicit RebootControl(RebootControlDeps deps);
  // Stops a reboot task still waiting out its delay and joins it.
  ~RebootControl() override;

  bool available() const override { return true; }
  bool rebootAllowed(int64_t minRebootSec) override;
  std::optional<Clock::WallTime> rebootSnoozedUntil(Clock::WallTime now) override;
  Status recordReboot() override;
  void recordRebootReason(std::string_view reason) override;
  // A reboot task: waits kRebootDelay on the clock, then gracefulReboot();
  // a failure is reported under the target "watchdog". One task at a time:
  // a call while one runs does nothing.
  void rebootMachine() override;
  void rebootMachineFor(std::string_view auditTarget) override;
  // Asks the broker for the restart now and returns its answer (synchronous;
  // the lockup guard's retry calls this).
  Outcome gracefulReboot() override;

  // The "snooze_reboot" action (minutes as text; 0 clears).
  Outcome snoozeReboots(std::string_view minutesText);

  // The reason file's first 1024 bytes, trimmed; "" when absent or unreadable.
  std::string lastRebootText();

 private:
  std::string path(std::string_view name) const;

  RebootControlDeps deps_;
  std::mutex taskMutex_;
  std::jthread task_;
  bool taskRunning_ = false;
};

}  // namespace qv::watchdog
