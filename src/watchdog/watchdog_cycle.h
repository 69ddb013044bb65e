// The watchdog cycle: every interval it checks each watch of the policy in
// force, counts consecutive failures and escalates step by step (restart a
// limited number of times, each followed by a grace window; then announce a
// reboot two minutes ahead and reboot, when everything allows it). Disk
// checks only report. All recovery pauses while a filesystem repair runs or
// cannot be ruled out.
//
// Locking: the state lock guards the watch state table, the reboot notice
// table and the repair hold kind, and is held only for lookups, inserts and
// resets, never across a probe or an action. Records are shared pointers, so
// a table swapped by resetTables() from a request thread leaves the running
// cycle finishing harmlessly with its old record; the next generation test
// stops it. Only the cycle's own thread reads or writes a record's fields.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit_sink.h"
#include "core/background_service.h"
#include "core/clock.h"
#include "metrics/disk_health.h"
#include "watchdog/db_probes.h"
#include "watchdog/lockup_guard.h"
#include "watchdog/watch_state.h"
#include "watchdog/watchdog_effects.h"
#include "watchdog/watchdog_events.h"
#include "watchdog/watchdog_policy.h"

namespace qv::watchdog {

// How long an announced reboot waits, and the settle window after a repair.
inline constexpr std::chrono::seconds kRebootNotice{120};
inline constexpr std::chrono::seconds kRepairSettle{60};

class WatchdogCycle final : public BackgroundService {
 public:
  // Every collaborator must outlive the cycle.
  WatchdogCycle(WatchdogPolicySource& policies, HealthProbe& probe, WatchdogHost& host,
                RebootGate& gate, WatchdogEventSink& events, AuditSink& audit, Clock& clock);
  ~WatchdogCycle() override;

  // The database probes, set before the cycle starts: MySQL watches then get
  // their three-state health and the connection drop, database watches their
  // error-log scan. Without them MySQL watches are judged by the health probe.
  void useDatabaseProbe(DatabaseProbe& databases) { databases_ = &databases; }

  // The lockup guard, set before the cycle starts; without it the hooks at
  // the end of each cycle do nothing.
  void useLockupGuard(LockupGuardRunner& guard) { lockup_ = &guard; }

  void runOnce(std::stop_token stop) override;
  // The policy's intervalSec: 30 below 10, at most 3600.
  std::chrono::nanoseconds interval() const override;

  // A new policy: every watch starts idle and every notice is withdrawn.
  // The replacement listener calls it, then wake().
  void resetTables();

  // Updates the repair hold from `activity` ("unknown" when it could not be
  // determined, "repair" while one runs) and returns whether a hold is in
  // force. Called from the cycle's thread only.
  bool updateRepairHold(const DiskRepairActivity& activity, const Watchdog& policy,
                        Clock::WallTime now);

  // The announced reboots, in watch key order.
  std::vector<RebootPending> rebootPendingSnapshot() const;
  // "", "repair" or "unknown".
  std::string repairHoldKind() const;

 private:
  using StatePtr = std::shared_ptr<WatchState>;

  void checkAndAct(const Watch& watch, const Watchdog& policy, uint64_t generation, bool hold);
  void checkDisk(const Watch& watch, WatchState& state);
  void act(int decision, const Watch& watch, const std::string& key, const StatePtr& state);
  void restart(const Watch& watch, const WatchState& state);
  void dropConnections(const Watch& watch);
  void scanErrorLog(const Watch& watch);
  void rebootLadder(const Watch& watch, const std::string& key, const StatePtr& state);
  void rebootUnavailable(const Watch& watch, WatchState& state);

  // The lockup guard joins the cycle here: one guard cycle while the policy
  // configures one and is still current, otherwise a reset of its failure
  // counts. Nothing to do until the guard exists.
  void lockupGuardCycle(const Watchdog& policy, uint64_t generation);
  void lockupGuardReset();

  StatePtr stateFor(const std::string& key);
  // Stores the notice only while `state` is still the table's record, so a
  // cycle finishing on a replaced policy leaves no stale notice behind.
  void setRebootNotice(const std::string& key, const StatePtr& state, RebootPending notice);
  void clearRebootNotice(const std::string& key);

  WatchdogPolicySource& policies_;
  HealthProbe& probe_;
  WatchdogHost& host_;
  RebootGate& gate_;
  WatchdogEventSink& events_;
  AuditSink& audit_;
  Clock& clock_;
  DatabaseProbe* databases_ = nullptr;
  LockupGuardRunner* lockup_ = nullptr;

  mutable std::mutex stateMutex_;
  std::map<std::string, StatePtr, std::less<>> states_;
  std::map<std::string, RebootPending, std::less<>> notices_;
  std::string holdKind_;
};

}  // namespace qv::watchdog
