// The lockup guard: a machine whose agent still runs but whose SSH daemon
// no longer greets or whose network is gone gets rebooted once the condition
// has lasted the policy's window, through the same capability policy,
// anti-loop stamp and snooze as a watched service. A condition is acted on
// only after it was seen healthy since it was configured ("armed"), so a
// host without sshd or without reachable targets is never rebooted for it.
//
// It runs on the watchdog cycle's thread, at the end of each cycle. The
// lockup lock guards the two probes, the last cycle time and the gateway;
// "/watchdog" reads them under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/audit_sink.h"
#include "core/clock.h"
#include "watchdog/watchdog_effects.h"
#include "watchdog/watchdog_events.h"
#include "watchdog/watchdog_policy.h"
#include "watchdog/watchdog_status.h"

namespace qv::watchdog {

// What one probe's decision asks for.
enum class LockupAction : int {
  kNone = 0,
  kFailing = 1,    // the failure started: warn
  kRecovered = 2,  // healthy again after a warning
  kReboot = 3,     // the window passed and a reboot is permitted
  kNeedsCaps = 4,  // the window passed; the capability policy forbids the reboot
  kHeld = 5,       // the window passed; the minimum interval or a snooze holds it
};

struct LockupDecision {
  LockupAction action = LockupAction::kNone;
  bool notify = false;
  bool operator==(const LockupDecision&) const = default;
};

// One watched condition's record. A zero time means "none".
struct LockupProbe {
  bool armed = false;
  std::string armKey;  // "ssh:{port}" or "net:{targets joined by ','}"; empty when off
  Clock::WallTime failingSince{};
  Clock::WallTime lastSeen{};
  bool warned = false;
  LockupAction blockNotified = LockupAction::kNone;

  // One cycle's outcome. A silence longer than `gap` since the previous
  // probe (a suspended machine, a paused watchdog) restarts the window
  // rather than counting as failure.
  LockupDecision decide(bool healthy, Clock::WallTime now, std::chrono::seconds window,
                        std::chrono::seconds gap, const Caps& caps, bool rebootPermitted);
  // Forgets the failure; armed and armKey stay.
  void resetFailure();
};

// The probes the guard runs, behind an interface so episodes can be driven
// with scripted answers.
class LockupProbes {
 public:
  virtual ~LockupProbes() = default;
  // sshd on 127.0.0.1 (or [::1] when refused) greets with "SSH-".
  virtual bool sshBannerOK(int port) = 0;
  // The default IPv4 gateway, empty when there is none.
  virtual std::string gateway() = 0;
  // Any target (or the gateway, when not empty) answers.
  virtual bool networkReachable(std::string_view gateway,
                                const std::vector<std::string>& targets) = 0;
};

// The watchdog cycle's repair hold, as the guard consults it.
class RepairHold {
 public:
  virtual ~RepairHold() = default;
  // "", "repair" or "unknown", as last determined.
  virtual std::string kind() = 0;
  // Determines it again now; true when a hold is in force.
  virtual bool refresh(const Watchdog& policy) = 0;
};

struct LockupGuardDeps {
  WatchdogPolicySource& policies;
  WatchdogHost& host;  // caps and repair activity
  RebootGate& gate;    // stamp, reason, snooze and the graceful reboot
  LockupProbes& probes;
  WatchdogEventSink& events;
  AuditSink& audit;
  Clock& clock;
};

// Waits of the guard's own reboot task.
inline constexpr std::chrono::milliseconds kLockupRebootDelay{600};
inline constexpr std::chrono::seconds kLockupRebootRetry{30};

class LockupGuardRunner {
 public:
  explicit LockupGuardRunner(LockupGuardDeps deps);
  ~LockupGuardRunner();
  LockupGuardRunner(const LockupGuardRunner&) = delete;
  LockupGuardRunner& operator=(const LockupGuardRunner&) = delete;

  // One guard cycle for `policy` (which has a lockup guard), run while
  // generation `generation` was current.
  void runCycle(const Watchdog& policy, uint64_t generation, RepairHold& hold);
  // Forgets both failures (policy disabled or replaced, no guard, a repair).
  void resetFailures();

  // The guard's reboot: starts one background task (none while one runs)
  // that waits 600 ms, reboots, and on failure retries once after 30 s; a
  // final failure is audited and logged. Tests replace it.
  void reboot();
  void setRebootHook(std::function<void()> hook);

  // sshArmed, sshFailingSince, networkArmed, networkFailingSince, gateway
  // and lastCheck; every other field of `status` is left as it is.
  void fillStatus(LockupStatus& status) const;
  // "lockup-ssh" / "lockup-network" entries for each condition the policy's
  // guard watches whose probe is armed and failing, due at the later of the
  // window's end and `snoozeEnd`. The caller checks the pending list's other
  // conditions (caps, the stamp).
  std::vector<RebootPending> pendingReboots(const Watchdog& policy,
                                            std::optional<Clock::WallTime> snoozeEnd) const;

  // Whether a reboot task is running (tests wait on it).
  bool rebootInProgress() const { return rebootBusy_.load(); }

 private:
  struct ProbeOutcome {
    bool ssh = true;
    LockupDecision decision;
  };
  void act(const ProbeOutcome& outcome, const Watchdog& policy, int port, int64_t minutes,
           const std::string& gateway, std::optional<Clock::WallTime> snoozeEnd, RepairHold& hold,
           bool& endCycle);
  void rebootTask(std::stop_token stop);

  LockupGuardDeps deps_;
  std::function<void()> rebootHook_;

  mutable std::mutex mutex_;  // the lockup lock
  LockupProbe ssh_;
  LockupProbe network_;
  Clock::WallTime lastCheck_{};
  std::string gateway_;

  std::atomic<bool> rebootBusy_{false};
  std::mutex taskMutex_;
  std::jthread rebootThread_;
};

// Empty for the zero time, else UTC, RFC 3339 to the second.
std::string lockupTimeString(Clock::WallTime t);

// The event text's description of a condition; {gw} is " ({gateway})" when known.
std::string lockupSshDescription(int port);
std::string lockupNetworkDescription(std::string_view gateway);

}  // namespace qv::watchdog
