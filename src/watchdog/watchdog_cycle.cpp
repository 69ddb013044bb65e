/*
 * Runs one watchdog pass per interval. runOnce takes a policy snapshot with its generation,
 * refreshes the filesystem repair hold, checks each watch (probe, decideState, act) and ends with
 * a lockup guard cycle or reset. Each record comes from stateFor under the state lock, but its
 * fields are read and written outside it by this thread. The generation is retested between stages
 * so that a replaced policy stops further work. Reboots follow a notice-then-act ladder, with the
 * RebootGate holding the stamp, the reason and the snooze.
 */
#include "watchdog/watchdog_cycle.h"

#include <algorithm>
#include <utility>

#include "actions/privilege_broker_operations.h"
#include "core/text.h"
#include "core/time_text.h"

namespace qv::watchdog {
namespace {

constexpr int64_t kDefaultIntervalSec = 30;
constexpr int64_t kMinIntervalSec = 10;
// A stored interval is never validated; the sleep must stay defined.
constexpr int64_t kMaxIntervalSec = 3600;
// Stands in the place of a service name for the hold events, which concern the whole machine.
constexpr std::string_view kSystemKey = "system";

// An unverifiable state holds as "unknown" and a named repair as "repair"; a known state with no
// repair gives "", meaning no hold.
std::string holdKindFor(const DiskRepairActivity& activity) {
  if (!activity.known) return "unknown";
  return activity.name.empty() ? "" : "repair";
}

std::string unrecoverableReason(const Watch& watch, int64_t limit) {
  return watch.service + " could not be recovered after " + std::to_string(limit) +
         " restarts (failed " + watch.check + " check)";
}

// Clears only the counters; each caller handles graceUntil, rebootDue and the snooze flag as its
// case needs.
void resetEpisode(WatchState& state) {
  state.fails = 0;
  state.restarts = 0;
  state.kills = 0;
}

}  // namespace

WatchdogCycle::WatchdogCycle(WatchdogPolicySource& policies, HealthProbe& probe, WatchdogHost& host,
                             RebootGate& gate, WatchdogEventSink& events, AuditSink& audit,
                             Clock& clock)
    : BackgroundService("watchdog", clock),
      policies_(policies),
      probe_(probe),
      host_(host),
      gate_(gate),
      events_(events),
      audit_(audit),
      clock_(clock) {}

WatchdogCycle::~WatchdogCycle() {
  stop();
}

// Example: 0 or 5 becomes 30, 10 stays 10, and 7200 becomes 3600.
std::chrono::nanoseconds WatchdogCycle::interval() const {
  int64_t sec = policies_.cycle().policy->intervalSec;
  if (sec < kMinIntervalSec) sec = kDefaultIntervalSec;
  return std::chrono::seconds(std::min(sec, kMaxIntervalSec));
}

void WatchdogCycle::runOnce(std::stop_token stop) {
  PolicyCycle cycle = policies_.cycle();
  const Watchdog& policy = *cycle.policy;
  if (!policy.enabled) {
    lockupGuardReset();
    return;
  }
  // The hold is read once per pass and passed to every watch; checkAndAct reads it again only
  // before a step that acts on the host.
  bool hold = updateRepairHold(host_.repairActivity(), policy, clock_.now());
  for (const Watch& watch : policy.watches) {
    // At shutdown the rest of the cycle is given up; a replaced or disabled
    // policy ends it before its next watch.
    if (stop.stop_requested()) return;
    if (!policies_.current(cycle.generation)) break;
    checkAndAct(watch, policy, cycle.generation, hold);
  }
  if (policy.lockup && policies_.current(cycle.generation)) {
    lockupGuardCycle(policy, cycle.generation);
  } else {
    lockupGuardReset();
  }
}

void WatchdogCycle::lockupGuardCycle(const Watchdog& policy, uint64_t generation) {
  if (lockup_ == nullptr) return;
  // The guard sees the cycle's repair hold: the kind last found, and a fresh
  // look at the last moment before a reboot.
  struct CycleHold final : RepairHold {
    WatchdogCycle& cycle;
    explicit CycleHold(WatchdogCycle& c) : cycle(c) {}
    std::string kind() override { return cycle.repairHoldKind(); }
    bool refresh(const Watchdog& p) override {
      return cycle.updateRepairHold(cycle.host_.repairActivity(), p, cycle.clock_.now());
    }
  } hold(*this);
  lockup_->runCycle(policy, generation, hold);
}

void WatchdogCycle::lockupGuardReset() {
  if (lockup_ != nullptr) lockup_->resetFailures();
}

void WatchdogCycle::resetTables() {
  std::lock_guard lock(stateMutex_);
  states_.clear();
  notices_.clear();
}

bool WatchdogCycle::updateRepairHold(const DiskRepairActivity& activity, const Watchdog& policy,
                                     Clock::WallTime now) {
  std::string kind = holdKindFor(activity);
  std::string previous;
  {
    std::lock_guard lock(stateMutex_);
    previous = std::exchange(holdKind_, kind);
    // While a hold is in force, every existing record is reset on each call, not only on entry, so
    // no episode advances during a repair.
    if (!kind.empty()) {
      for (auto& [key, state] : states_) {
        resetEpisode(*state);
        state->graceUntil.reset();
        state->rebootDue.reset();
        state->snoozeHeld = false;
      }
      notices_.clear();
    } else if (!previous.empty()) {
      // Services may still be settling after the repair: no watch is judged
      // before the window ends.
      for (const Watch& watch : policy.watches) {
        // Records are created here for watches not seen yet, so that they also get the settle
        // window.
        auto& state = states_[watchKey(watch)];
        if (!state) state = std::make_shared<WatchState>();
        resetEpisode(*state);
        // Example: a repair ends at 12:00:00; every non-disk watch is skipped until 12:01:00.
        state->graceUntil = now + kRepairSettle;
      }
    }
  }
  // Events mark changes of kind only: a hold lasting many cycles raises one event, a move between
  // "repair" and "unknown" raises a second suppressed event, and a return to "" raises the resumed
  // event.
  if (kind != previous) {
    if (kind == "repair") {
      events_.raise("warning", "watchdog_maintenance_suppressed",
                    "Filesystem repair (" + activity.name +
                        ") detected — automatic connection cleanup, service restarts, and "
                        "reboot escalation are paused",
                    kSystemKey);
    } else if (kind == "unknown") {
      events_.raise("warning", "watchdog_maintenance_suppressed",
                    "Automatic recovery paused because the watchdog could not verify whether a "
                    "filesystem repair is running",
                    kSystemKey);
    } else {
      events_.raise("info", "watchdog_maintenance_resumed",
                    "Filesystem maintenance is no longer detected — automatic recovery will "
                    "resume after a fresh 60-second settle window",
                    kSystemKey);
    }
  }
  return !kind.empty();
}

std::vector<RebootPending> WatchdogCycle::rebootPendingSnapshot() const {
  std::lock_guard lock(stateMutex_);
  std::vector<RebootPending> out;
  out.reserve(notices_.size());
  for (const auto& [key, notice] : notices_) out.push_back(notice);
  return out;
}

std::string WatchdogCycle::repairHoldKind() const {
  std::lock_guard lock(stateMutex_);
  return holdKind_;
}

WatchdogCycle::StatePtr WatchdogCycle::stateFor(const std::string& key) {
  std::lock_guard lock(stateMutex_);
  auto& state = states_[key];
  if (!state) state = std::make_shared<WatchState>();
  return state;
}

void WatchdogCycle::setRebootNotice(const std::string& key, const StatePtr& state,
                                    RebootPending notice) {
  std::lock_guard lock(stateMutex_);
  auto it = states_.find(key);
  if (it == states_.end() || it->second != state) return;
  notices_.insert_or_assign(key, std::move(notice));
}

void WatchdogCycle::clearRebootNotice(const std::string& key) {
  std::lock_guard lock(stateMutex_);
  notices_.erase(key);
}

void WatchdogCycle::checkAndAct(const Watch& watch, const Watchdog& policy, uint64_t generation,
                                bool hold) {
  // A watch with a blank service is ignored entirely.
  if (trimSpace(watch.service).empty() || !policies_.current(generation)) return;
  const std::string key = watchKey(watch);
  StatePtr state = stateFor(key);
  if (hold) return;

  // Every cycle, grace window or not: a corruption line must not wait for
  // the service to settle.
  if (watch.tailErrorLog) scanErrorLog(watch);

  if (isDiskCheck(watch)) {
    checkDisk(watch, *state);
    return;
  }
  // graceUntil is set by a restart, by a connection drop and by the repair settle; until it
  // passes, the watch is not probed and its counters stay as they are.
  if (state->graceUntil && clock_.now() < *state->graceUntil) return;

  int health = kHealthy;
  // Only the database probe can report kAtConnectionLimit; the plain probe gives healthy or down,
  // so without database probes the connection-drop step is never reached.
  if (databases_ != nullptr && isMySQLCheck(watch.check)) {
    health = databases_->mysqlState(watch);
  } else {
    health = probe_.watchHealthy(watch) ? kHealthy : kDown;
  }
  // A policy replaced while the probe ran discards the result before any state changes.
  if (!policies_.current(generation)) return;
  // Recovery rearms the hourly "still down" events for the next outage.
  if (health == kHealthy) state->stuckNoted.reset();

  Caps caps = host_.caps();
  Clock::WallTime now = clock_.now();
  // Only a failing check that may reboot looks at the stamp.
  bool rebootAllowed = health != kHealthy && watch.rebootOnFail && gate_.available() &&
                       gate_.rebootAllowed(policy.minRebootSec);
  int decision = decideState(*state, health, watch, caps, now, rebootAllowed);

  // Only steps that change the host are guarded again; if a repair is found, the hold reset also
  // wipes the counters that decideState has just advanced.
  if (decision == kDecideRestart || decision == kDecideReboot ||
      decision == kDecideDropConnections) {
    // A repair that started meanwhile wins over the step about to be taken.
    if (updateRepairHold(host_.repairActivity(), policy, clock_.now())) return;
  }
  // Any step other than a go-ahead reboot withdraws an announcement, for example a too-soon or
  // not-allowed result after a due time was set; a later reboot decision then starts a new
  // two-minute notice.
  if (decision != kDecideReboot && state->rebootDue) {
    state->rebootDue.reset();
    state->snoozeHeld = false;
  }
  // This also clears the notice when decideState itself withdrew the announcement (recovery, or a
  // database only at its limit).
  if (!state->rebootDue) clearRebootNotice(key);
  act(decision, watch, key, state);
}

void WatchdogCycle::checkDisk(const Watch& watch, WatchState& state) {
  std::optional<DiskHealth> disk = host_.diskHealth();
  // An unreadable disk health counts as not faulted, so a fault raises one critical event when it
  // appears and one info event when it clears.
  bool faulted = disk && disk->failing();
  if (faulted && !state.diskFaulted) {
    events_.raise("critical", "disk", "Storage fault — " + disk->summary(), watch.service);
  } else if (!faulted && state.diskFaulted) {
    events_.raise("info", "disk", "Storage fault cleared", watch.service);
  }
  std::lock_guard lock(stateMutex_);
  state.diskFaulted = faulted;
}

void WatchdogCycle::act(int decision, const Watch& watch, const std::string& key,
                        const StatePtr& state) {
  const std::string limit = std::to_string(effectiveRestartLimit(watch));
  Clock::WallTime now = clock_.now();
  switch (decision) {
    case kDecideRestart:
      restart(watch, *state);
      break;
    case kDecideBlocked:
      events_.raise("warning", "watchdog_blocked",
                    watch.service + " is down but Allow actions is off — not restarting",
                    watch.service);
      break;
    case kDecideReboot:
      if (!gate_.available()) {
        rebootUnavailable(watch, *state);
      } else {
        rebootLadder(watch, key, state);
      }
      break;
    case kDecideRebootNotAllowed:
      // noteStuck limits each of these reports to one per hour per watch while the outage lasts.
      if (noteStuck(*state, now)) {
        events_.raise("critical", "watchdog_exhausted",
                      watch.service + " still down after " + limit +
                          " restarts; reboot escalation needs Allow reboot (set locally)",
                      watch.service);
      }
      break;
    case kDecideRebootTooSoon:
      // Without a gate rebootAllowed is always false, so a reboot the caps permit arrives as too
      // soon and is reported here as unavailable.
      if (!gate_.available()) {
        rebootUnavailable(watch, *state);
      } else if (noteStuck(*state, now)) {
        events_.raise("critical", "watchdog_reboot_suppressed",
                      watch.service +
                          " still down; reboot suppressed (within the minimum reboot interval — "
                          "guards against boot loops)",
                      watch.service);
      }
      break;
    case kDecideExhausted:
      if (noteStuck(*state, now)) {
        events_.raise(
            "critical", "watchdog_exhausted",
            watch.service + " still down after " + limit + " restarts (reboot escalation off)",
            watch.service);
      }
      break;
    case kDecideDropConnections:
      dropConnections(watch);
      break;
    default:
      break;
  }
}

void WatchdogCycle::restart(const Watch& watch, const WatchState& state) {
  Outcome outcome = host_.serviceAction(watch.service, "restart");
  // A crashed service has nothing to restart; starting it is the same
  // recovery, and the pair counts as one restart.
  if (!outcome.ok && outcome.output == broker::kNotRunning) {
    outcome = host_.serviceAction(watch.service, "start");
  }
  // The audit records the last attempt only, which is the start when the restart found nothing
  // running.
  audit_.append("watchdog_restart", watch.service, firstLine(outcome.output), outcome.ok);
  // decideState has already incremented state.restarts, so with the default limit the first
  // restart reads "(1/3)".
  std::string counts = " (" + std::to_string(state.restarts) + "/" +
                       std::to_string(effectiveRestartLimit(watch)) + ") after failing " +
                       watch.check + " check";
  events_.raise("warning", "watchdog_restart",
                (outcome.ok ? "restarted " : "could not restart ") + watch.service + counts,
                watch.service);
}

void WatchdogCycle::dropConnections(const Watch& watch) {
  // Only a MySQL probe reports the connection limit, so the probes are set.
  Outcome outcome = databases_ != nullptr ? databases_->dropConnections(watch)
                                          : Outcome{"no database probes on this agent", false};
  const std::string first(firstLine(outcome.output));
  audit_.append("watchdog_db_kill", watch.service, first, outcome.ok);
  if (outcome.ok) {
    events_.raise("warning", "watchdog_db_kill",
                  watch.service +
                      " hit its connection limit — dropped the stuck client connections to free "
                      "the pool (no restart)",
                  watch.service);
    return;
  }
  events_.raise("warning", "watchdog_db_kill_failed",
                watch.service +
                    " is at its connection limit and the connections could not be dropped (" +
                    first +
                    ") — the account needs CONNECTION_ADMIN (MySQL 8.0+) or SUPER (5.7) to use the "
                    "reserved connection slot",
                watch.service);
}

void WatchdogCycle::scanErrorLog(const Watch& watch) {
  if (databases_ == nullptr) return;
  std::optional<CorruptionFinding> finding = databases_->scanErrorLog(watch);
  if (finding) events_.raise("critical", finding->kind, finding->detail, watch.service);
}

void WatchdogCycle::rebootUnavailable(const Watch& watch, WatchState& state) {
  if (!noteStuck(state, clock_.now())) return;
  events_.raise("critical", "watchdog_reboot_suppressed",
                watch.service + " still down; automatic reboot is not available in this build",
                watch.service);
}

void WatchdogCycle::rebootLadder(const Watch& watch, const std::string& key,
                                 const StatePtr& state) {
  const int64_t limit = effectiveRestartLimit(watch);
  const std::string reason = unrecoverableReason(watch, limit);
  Clock::WallTime now = clock_.now();

  // The first reboot decision only announces. Example: decided at 10:00:00, due at 10:02:00; with
  // a 30 s interval the reboot runs at the first cycle at or after 10:02:00, provided decideState
  // keeps returning kDecideReboot.
  if (!state->rebootDue) {
    Clock::WallTime due = now + kRebootNotice;
    state->rebootDue = due;
    std::string dueText = formatRFC3339(due);
    setRebootNotice(key, state, RebootPending{"service", watch.service, reason, dueText});
    events_.raise("critical", "watchdog_reboot_pending",
                  watch.service + " could not be recovered after " + std::to_string(limit) +
                      " restarts — rebooting the machine at " + dueText +
                      " unless it recovers or automatic reboots are snoozed",
                  watch.service);
    return;
  }
  // Before the due time each cycle stops here while the announcement stands.
  if (now < *state->rebootDue) return;

  std::optional<Clock::WallTime> snoozedUntil = gate_.rebootSnoozedUntil(now);
  // A snooze holds the reboot without clearing rebootDue, so the reboot fires at the first cycle
  // after the snooze ends; the hold event is raised once per announcement.
  if (snoozedUntil) {
    if (state->snoozeHeld) return;
    state->snoozeHeld = true;
    events_.raise("warning", "watchdog_reboot_snoozed_hold",
                  watch.service + " is still down; reboot held until " +
                      formatRFC3339(*snoozedUntil) + " (snoozed)",
                  watch.service);
    return;
  }

  // The announcement is used up before the stamp is written, so a failed stamp is not retried
  // every cycle; a fresh notice follows the next reboot decision.
  state->rebootDue.reset();
  state->snoozeHeld = false;
  clearRebootNotice(key);
  // Without the anti-loop stamp a reboot could repeat at every boot.
  if (!gate_.recordReboot()) {
    events_.raise("critical", "watchdog_reboot_suppressed",
                  watch.service +
                      " still down; reboot suppressed because the anti-loop timestamp could not "
                      "be persisted",
                  watch.service);
    return;
  }
  // The stamp, reason, audit and event all come before rebootMachineFor, so they are recorded
  // before the delayed reboot task runs.
  gate_.recordRebootReason(reason);
  audit_.append("watchdog_reboot", watch.service,
                "unrecoverable after " + std::to_string(limit) + " restarts", true);
  events_.raise("critical", "watchdog_reboot",
                watch.service + " could not be recovered after " + std::to_string(limit) +
                    " restarts — rebooting the machine",
                watch.service);
  gate_.rebootMachineFor(watch.service);
}

}  // namespace qv::watchdog
