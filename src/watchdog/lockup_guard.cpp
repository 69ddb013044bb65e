/*
 * Decides, once per watchdog cycle, whether a machine whose SSH daemon or network has stopped
 * answering should be rebooted, and carries the reboot out. runCycle runs the probes without
 * holding the lock, then, under the lock, turns each result into a LockupDecision through
 * LockupProbe::decide. act then raises events or reboots for each decision, outside the lock.
 * ssh_, network_, lastCheck_ and gateway_ are shared with fillStatus and pendingReboots under
 * mutex_. The reboot itself runs on a separate jthread that the busy flag and taskMutex_
 * serialise.
 */
#include "watchdog/lockup_guard.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "core/time_text.h"
#include "watchdog/reboot_control.h"

namespace qv::watchdog {
namespace {

constexpr std::string_view kSystemKey = "system";
constexpr std::string_view kRebootTarget = "lockup";
constexpr int kDefaultSshPort = 22;
constexpr int64_t kDefaultFailMinutes = 10;
// A stored window is hardened, not validated; keep the time arithmetic defined.
constexpr int64_t kMaxFailMinutes = 525600;
constexpr int64_t kDefaultIntervalSec = 30;
constexpr int64_t kMinIntervalSec = 10;
constexpr int64_t kMaxIntervalSec = 3600;  // the cycle never sleeps longer
constexpr std::chrono::seconds kMinGap{300};

bool isZero(Clock::WallTime t) {
  return t == Clock::WallTime{};
}

int sshPortOf(const LockupGuard& guard) {
  // Any port outside 1..65535, including zero or a negative stored value, falls back to 22.
  if (guard.sshPort <= 0 || guard.sshPort > 65535) return kDefaultSshPort;
  return static_cast<int>(guard.sshPort);
}

int64_t failMinutesOf(const LockupGuard& guard) {
  // A window of zero or less becomes 10 minutes. The cap keeps `minutes * 60` and the later time
  // sums far from overflow.
  if (guard.failMinutes <= 0) return kDefaultFailMinutes;
  return std::min(guard.failMinutes, kMaxFailMinutes);
}

std::string networkKey(const LockupGuard& guard) {
  std::string key = "net:";
  for (size_t i = 0; i < guard.networkTargets.size(); ++i) {
    if (i > 0) key += ',';
    key += guard.networkTargets[i];
  }
  return key;
}

bool watchesBoth(const Caps& caps) {
  return caps.allowActions && caps.allowReboot;
}

// Brings a condition's probe to the configuration: a new key starts unarmed,
// a condition switched off keeps nothing.
void conform(LockupProbe& probe, bool on, const std::string& key) {
  // Example: the SSH port changes from 22 to 2222, so the key becomes "ssh:2222" and the probe
  // starts unarmed. sshd must then be seen healthy on the new port before a failure there can lead
  // to a reboot.
  if (!on) {
    probe = LockupProbe{};
  } else if (probe.armKey != key) {
    probe = LockupProbe{};
    probe.armKey = key;
  }
}

}  // namespace

std::string lockupTimeString(Clock::WallTime t) {
  // Callers show the zero time as an empty field, never as the epoch.
  return isZero(t) ? std::string() : formatRFC3339(t);
}

std::string lockupSshDescription(int port) {
  return "sshd on port " + std::to_string(port) + " stopped sending its SSH banner";
}

std::string lockupNetworkDescription(std::string_view gateway) {
  std::string gw = gateway.empty() ? std::string() : " (" + std::string(gateway) + ")";
  return "the host cannot reach its gateway" + gw + " or any network target";
}

LockupDecision LockupProbe::decide(bool healthy, Clock::WallTime now, std::chrono::seconds window,
                                   std::chrono::seconds gap, const Caps& caps,
                                   bool rebootPermitted) {
  // The previous probe time is taken before being replaced, so the gap check below measures the
  // silence between this cycle and the one before.
  const Clock::WallTime previous = std::exchange(lastSeen, now);
  if (healthy) {
    // Only a healthy observation arms the probe. A condition that has never worked therefore never
    // leads past the early return below.
    armed = true;
    failingSince = {};
    blockNotified = LockupAction::kNone;
    if (warned) {
      warned = false;
      return {LockupAction::kRecovered, true};
    }
    return {};
  }
  // The failure start is recorded even while unarmed. pendingReboots therefore also checks
  // `armed`.
  if (isZero(failingSince)) {
    failingSince = now;
  } else if (gap.count() > 0 && !isZero(previous) && now - previous > gap) {
    failingSince = now;
  }
  if (!armed) return {};
  // Example: a 10-minute window with failingSince 12:00. At 12:05 the first failing cycle returns
  // kFailing once. From 12:10 on, the window has passed and the block handling below applies.
  if (now - failingSince < window) {
    if (warned) return {};
    warned = true;
    return {LockupAction::kFailing, true};
  }
  // Marking the probe as warned here lets a later recovery report kRecovered even if the window
  // had already passed when the failure was first seen.
  warned = true;
  LockupAction result = LockupAction::kNeedsCaps;
  if (watchesBoth(caps)) {
    if (rebootPermitted) {
      blockNotified = LockupAction::kNone;
      return {LockupAction::kReboot, true};
    }
    result = LockupAction::kHeld;
  }
  // notify is true only when the blocking reason changes, such as from kNeedsCaps to kHeld. A
  // steady block is reported once, not every cycle.
  bool notify = blockNotified != result;
  blockNotified = result;
  return {result, notify};
}

void LockupProbe::resetFailure() {
  failingSince = {};
  lastSeen = {};
  warned = false;
  blockNotified = LockupAction::kNone;
}

LockupGuardRunner::LockupGuardRunner(LockupGuardDeps deps) : deps_(std::move(deps)) {}

LockupGuardRunner::~LockupGuardRunner() {
  // The stop request lets the task's sleeps end early, so destruction does not wait the full 30 s
  // retry delay.
  std::lock_guard lock(taskMutex_);
  if (rebootThread_.joinable()) {
    rebootThread_.request_stop();
    rebootThread_.join();
  }
}

void LockupGuardRunner::resetFailures() {
  std::lock_guard lock(mutex_);
  ssh_.resetFailure();
  network_.resetFailure();
}

void LockupGuardRunner::runCycle(const Watchdog& policy, uint64_t generation, RepairHold& hold) {
  if (!policy.lockup) return;
  const LockupGuard& guard = *policy.lockup;
  // A repair that runs, or one that cannot be ruled out, holds the guard.
  if (!hold.kind().empty()) {
    resetFailures();
    return;
  }
  const int port = sshPortOf(guard);
  const int64_t minutes = failMinutesOf(guard);
  const std::chrono::seconds window{minutes * 60};
  // Example: intervalSec 5 is below 10 and becomes 30, so the gap is max(90 s, 300 s) = 300 s. An
  // interval of 5000 is clamped to 3600, giving a gap of 10800 s.
  int64_t interval =
      policy.intervalSec < kMinIntervalSec ? kDefaultIntervalSec : policy.intervalSec;
  interval = std::min(interval, kMaxIntervalSec);
  const std::chrono::seconds gap = std::max(std::chrono::seconds{3 * interval}, kMinGap);

  std::string gateway;
  // The network probe needs the gateway. Reading it only when the network condition is on leaves
  // gateway_ empty otherwise.
  if (guard.network) gateway = deps_.probes.gateway();
  // A condition that is switched off is never probed; its probe is cleared by conform below and
  // its decision is skipped.
  const bool sshHealthy = guard.ssh && deps_.probes.sshBannerOK(port);
  const bool networkHealthy =
      guard.network && deps_.probes.networkReachable(gateway, guard.networkTargets);
  // The probes take seconds; a policy replaced meanwhile owns the probes now.
  if (!deps_.policies.current(generation)) return;

  const Caps caps = deps_.host.caps();
  const Clock::WallTime now = deps_.clock.now();
  // Any active snooze blocks the reboot, and decide then reports kHeld. The snooze end is passed
  // on so act can name it in the event.
  const std::optional<Clock::WallTime> snoozeEnd = deps_.gate.rebootSnoozedUntil(now);
  const bool permitted = deps_.gate.rebootAllowed(policy.minRebootSec) && !snoozeEnd;

  std::vector<ProbeOutcome> outcomes;
  {
    // Each probe is conformed before its decision, so a changed port or target list is acted on in
    // this same cycle.
    std::lock_guard lock(mutex_);
    lastCheck_ = now;
    gateway_ = gateway;
    conform(ssh_, guard.ssh, "ssh:" + std::to_string(port));
    if (guard.ssh) {
      outcomes.push_back({true, ssh_.decide(sshHealthy, now, window, gap, caps, permitted)});
    }
    conform(network_, guard.network, networkKey(guard));
    if (guard.network) {
      outcomes.push_back(
          {false, network_.decide(networkHealthy, now, window, gap, caps, permitted)});
    }
  }
  bool endCycle = false;
  for (const ProbeOutcome& outcome : outcomes) {
    act(outcome, policy, port, minutes, gateway, snoozeEnd, hold, endCycle);
    // After a reboot or a repair hold, the second outcome is dropped. This avoids a second reboot
    // or contradictory events in one cycle.
    if (endCycle) return;
  }
}

void LockupGuardRunner::act(const ProbeOutcome& outcome, const Watchdog& policy, int port,
                            int64_t minutes, const std::string& gateway,
                            std::optional<Clock::WallTime> snoozeEnd, RepairHold& hold,
                            bool& endCycle) {
  const std::string which = outcome.ssh ? "ssh" : "network";
  const std::string desc =
      outcome.ssh ? lockupSshDescription(port) : lockupNetworkDescription(gateway);
  const std::string forMinutes = " for " + std::to_string(minutes) + " minutes";
  const bool notify = outcome.decision.notify;
  switch (outcome.decision.action) {
    case LockupAction::kNone:
      return;
    case LockupAction::kFailing:
      deps_.events.raise("warning", "lockup_" + which + "_failing",
                         "Lockup guard: " + desc + " — rebooting if it lasts " +
                             std::to_string(minutes) + " minutes",
                         kSystemKey);
      return;
    case LockupAction::kRecovered:
      deps_.events.raise("info", "lockup_recovered",
                         "Lockup guard: " + which + " check is healthy again", kSystemKey);
      return;
    case LockupAction::kNeedsCaps:
      if (notify) {
        deps_.events.raise("critical", "lockup_reboot_needs_cap",
                           "Lockup guard: " + desc + forMinutes +
                               "; rebooting needs Allow actions + Allow reboot (set locally)",
                           kSystemKey);
      }
      return;
    case LockupAction::kHeld:
      if (notify && snoozeEnd) {
        deps_.events.raise("warning", "lockup_reboot_snoozed",
                           "Lockup guard: " + desc + forMinutes + "; reboot snoozed until " +
                               formatRFC3339(*snoozeEnd),
                           kSystemKey);
      } else if (notify) {
        deps_.events.raise("critical", "lockup_reboot_suppressed",
                           "Lockup guard: " + desc +
                               "; reboot suppressed (within the minimum reboot interval — guards "
                               "against boot loops)",
                           kSystemKey);
      }
      return;
    case LockupAction::kReboot:
      break;
  }

  // A repair that started during the probes wins over the reboot.
  if (hold.refresh(policy)) {
    resetFailures();
    endCycle = true;
    return;
  }
  // Without the anti-loop stamp the reboot could repeat at every boot.
  if (!deps_.gate.recordReboot()) {
    LockupAction before;
    {
      std::lock_guard lock(mutex_);
      LockupProbe& probe = outcome.ssh ? ssh_ : network_;
      // Setting blockNotified to kHeld makes later cycles with the same failure stay quiet. decide
      // compares against it and only notifies on a change.
      before = std::exchange(probe.blockNotified, LockupAction::kHeld);
    }
    if (before != LockupAction::kHeld) {
      deps_.events.raise("critical", "lockup_reboot_suppressed",
                         "Lockup guard: " + desc +
                             "; reboot suppressed because the anti-loop timestamp could not be "
                             "persisted",
                         kSystemKey);
    }
    return;
  }
  const std::string reason =
      outcome.ssh ? "lockup: sshd stopped answering for " + std::to_string(minutes) + " min"
                  : "lockup: no network (gateway " + (gateway.empty() ? "unknown" : gateway) +
                        ") for " + std::to_string(minutes) + " min";
  // The reason and the audit record are written before the reboot starts, so they exist even if
  // the machine goes down at once.
  deps_.gate.recordRebootReason(reason);
  deps_.audit.append("watchdog_reboot", kRebootTarget, reason, true);
  deps_.events.raise("critical", "lockup_reboot",
                     "Lockup guard: " + desc + forMinutes + " — rebooting the machine", kSystemKey);
  reboot();
  endCycle = true;
}

void LockupGuardRunner::setRebootHook(std::function<void()> hook) {
  rebootHook_ = std::move(hook);
}

void LockupGuardRunner::reboot() {
  if (rebootHook_) {
    rebootHook_();
    return;
  }
  bool idle = false;
  // If a reboot task is already running, the flag is already true and this call does nothing. At
  // most one reboot task exists at a time.
  if (!rebootBusy_.compare_exchange_strong(idle, true)) return;
  std::lock_guard lock(taskMutex_);
  // The previous task cleared the flag as its last step: this join is short.
  if (rebootThread_.joinable()) rebootThread_.join();
  rebootThread_ = std::jthread([this](std::stop_token stop) { rebootTask(stop); });
}

void LockupGuardRunner::rebootTask(std::stop_token stop) {
  // The short wait lets the event and the audit record leave first.
  if (deps_.clock.sleepFor(kLockupRebootDelay, stop)) {
    Outcome result = deps_.gate.gracefulReboot();
    if (!result.ok && deps_.clock.sleepFor(kLockupRebootRetry, stop)) {
      result = deps_.gate.gracefulReboot();
    }
    // The stamp stays, so later cycles report the minimum-interval block
    // instead of trying again; the failure itself must not go unseen.
    if (!result.ok) reportFailedReboot(deps_.audit, kRebootTarget, result);
  }
  // The flag is cleared as the task's last step, so a later reboot() that takes the flag finds the
  // thread about to finish.
  rebootBusy_.store(false);
}

void LockupGuardRunner::fillStatus(LockupStatus& status) const {
  std::lock_guard lock(mutex_);
  status.sshArmed = ssh_.armed;
  status.sshFailingSince = lockupTimeString(ssh_.failingSince);
  status.networkArmed = network_.armed;
  status.networkFailingSince = lockupTimeString(network_.failingSince);
  status.gateway = gateway_;
  status.lastCheck = lockupTimeString(lastCheck_);
}

std::vector<RebootPending> LockupGuardRunner::pendingReboots(
    const Watchdog& policy, std::optional<Clock::WallTime> snoozeEnd) const {
  std::vector<RebootPending> out;
  if (!policy.lockup) return out;
  const LockupGuard& guard = *policy.lockup;
  const std::chrono::seconds window{failMinutesOf(guard) * 60};
  auto due = [&](Clock::WallTime since) {
    Clock::WallTime at = since + window;
    // Example: failingSince 12:00 and a 10-minute window give 12:10. A snooze until 12:30 moves
    // the due time to 12:30, while one ending at 12:05 leaves it at 12:10.
    if (snoozeEnd && *snoozeEnd > at) at = *snoozeEnd;
    return formatRFC3339(at);
  };
  std::lock_guard lock(mutex_);
  if (guard.ssh && ssh_.armed && !isZero(ssh_.failingSince)) {
    out.push_back(
        {"lockup-ssh", "", lockupSshDescription(sshPortOf(guard)), due(ssh_.failingSince)});
  }
  if (guard.network && network_.armed && !isZero(network_.failingSince)) {
    out.push_back(
        {"lockup-network", "", lockupNetworkDescription(gateway_), due(network_.failingSince)});
  }
  return out;
}

}  // namespace qv::watchdog
