/*
 * Unit tests for WatchdogCycle, run against fakes: a policy source with a generation counter, a
 * health probe, a host, a reboot gate, event and audit recorders, and a fake clock. CycleRig wires
 * one cycle to these fakes, and play() turns a script of characters into cycles and clock steps.
 * After that, a test reads back what the fakes recorded: host actions, events, audit records, gate
 * effects and pending reboot notices. The table test walks the restart and reboot ladder. Other
 * tests call decideState directly, or check the interval bounds, a disabled policy, policy changes
 * during a cycle, disk watches, repair holds and concurrent policy replacement.
 */
#include "watchdog/watchdog_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actions/privilege_broker_operations.h"
#include "support/fake_clock.h"
#include "support/fakes/fake_health_probe.h"
#include "support/fakes/fake_watchdog_host.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/fakes/recording_reboot_gate.h"
#include "support/fakes/recording_watchdog_events.h"
#include "watchdog/watch_state.h"

namespace qv::watchdog {
namespace {

using namespace std::chrono_literals;
using qv::testing::AuditRecord;

// A policy store reduced to what the cycle reads; replace() is what a
// controller's POST does to the generation.
class TestPolicySource final : public WatchdogPolicySource {
 public:
  // The constructor goes through replace(), so the first policy already has generation 1.
  explicit TestPolicySource(Watchdog policy) { replace(std::move(policy)); }
  // Policy and generation are read under one lock, so a cycle gets a matching pair. The shared_ptr
  // keeps that snapshot alive even if replace() publishes a newer one while the cycle is still
  // using it.
  PolicyCycle cycle() const override {
    std::lock_guard lock(mutex_);
    return {policy_, generation_};
  }
  // This turns false when the policy is disabled or when replace() has run since the caller's
  // cycle(). The mid-cycle test relies on that to stop the watches that follow.
  bool current(uint64_t generation) const override {
    std::lock_guard lock(mutex_);
    return policy_->enabled && generation == generation_;
  }
  void replace(Watchdog policy) {
    std::lock_guard lock(mutex_);
    // The new policy is stored as const and the generation is bumped inside the same lock. A
    // reader therefore never sees a new policy paired with an old generation.
    policy_ = std::make_shared<const Watchdog>(std::move(policy));
    ++generation_;
  }

 private:
  // Mutable, so that the const readers cycle() and current() can lock it.
  mutable std::mutex mutex_;
  std::shared_ptr<const Watchdog> policy_;
  uint64_t generation_ = 0;
};

Watch httpWatch(std::string service = "nginx") {
  Watch w;
  w.service = std::move(service);
  w.check = "http";
  w.target = "http://127.0.0.1:8080/";
  return w;
}

Watchdog policyOf(std::vector<Watch> watches, int64_t intervalSec = 0) {
  Watchdog p;
  p.schema = 4;
  p.enabled = true;
  p.intervalSec = intervalSec;
  p.watches = std::move(watches);
  return p;
}

// Members are initialized in declaration order, so every fake listed before cycle already exists
// when the cycle's constructor receives it.
struct CycleRig {
  explicit CycleRig(Watchdog policy)
      : policies(std::move(policy)), cycle(policies, probe, host, gate, events, audit, clock) {}

  void run() { cycle.runOnce({}); }

  // One character per step: 'D' a cycle with the service down, 'H' one with
  // it healthy (each followed by 10 s), 'T' an hour passing, 'R' the reboot
  // stamp becoming too young from now on.
  void play(std::string_view script, const std::string& service = "nginx") {
    // Only D and H run a cycle, each followed by 10 s. The clock therefore moves 10 s per D or H
    // and 3600 s per T, while R changes only the gate.
    for (char c : script) {
      switch (c) {
        case 'D':
        case 'H':
          probe.setHealthy(service, c == 'H');
          run();
          clock.advance(10s);
          break;
        case 'T':
          clock.advance(3600s);
          break;
        case 'R':
          gate.allowed = false;
          break;
        default:
          // FAIL() returns from play() only, so the rest of the script is skipped and the test is
          // marked failed.
          FAIL() << "unknown step " << c;
      }
    }
  }

  // Each line has the form "severity kind [key] detail", which is the format of the expected
  // strings below.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events.events())
      out.push_back(e.severity + " " + e.kind + " [" + e.key + "] " + e.detail);
    return out;
  }

  TestPolicySource policies;
  qv::testing::FakeHealthProbe probe;
  qv::testing::FakeWatchdogHost host;
  qv::testing::RecordingRebootGate gate;
  qv::testing::RecordingWatchdogEvents events;
  qv::testing::RecordingAuditSink audit;
  qv::testing::FakeClock clock;  // starts at 2025-12-15T12:00:00Z
  WatchdogCycle cycle;
};

// With the default thresholds, 3 failures trigger a restart and the next cycle falls in the
// restart's grace window. That gives 3+1+3+1+3+1+3 = 15 cycles to the fourth threshold.
const std::string kToExhaustion(15, 'D');  // three restarts, then the fourth threshold
const std::string kRestart1 =
    "warning watchdog_restart [nginx] restarted nginx (1/3) after failing http check";
const std::string kRestart2 =
    "warning watchdog_restart [nginx] restarted nginx (2/3) after failing http check";
const std::string kRestart3 =
    "warning watchdog_restart [nginx] restarted nginx (3/3) after failing http check";
// The fifteenth cycle runs at 12:02:20, after fourteen 10 s steps, so the announced due time is
// 120 s after the announcement.
const std::string kPending =
    "critical watchdog_reboot_pending [nginx] nginx could not be recovered after 3 restarts — "
    "rebooting the machine at 2025-12-15T12:04:20Z unless it recovers or automatic reboots are "
    "snoozed";
const std::string kReboot =
    "critical watchdog_reboot [nginx] nginx could not be recovered after 3 restarts — rebooting "
    "the machine";
const std::string kReason = "nginx could not be recovered after 3 restarts (failed http check)";
const AuditRecord kRestartOK{"watchdog_restart", "nginx", "", true};
// Restart audits carry an empty detail in these cases. The reboot audit carries its own reason
// text.
const AuditRecord kRebootAudit{"watchdog_reboot", "nginx", "unrecoverable after 3 restarts", true};

Watch rebootingWatch() {
  Watch w = httpWatch();
  w.rebootOnFail = true;
  return w;
}

// Each case starts from an httpWatch, both caps on, an available gate and no snooze. It overrides
// only the fields it names through designated initializers.
struct LadderCase {
  const char* name = "";
  Watch watch = httpWatch();
  Caps caps{.allowActions = true, .allowReboot = true};
  bool gateAvailable = true;
  bool stampFails = false;
  // The offset is counted from the clock's start: 5000 gives 13:23:20, the hold time in the snooze
  // case.
  std::optional<int64_t> snoozeEndSec = {};  // after the start
  std::map<std::string, Outcome> outcomes = {};
  std::string script = {};
  std::vector<std::string> wantActions = {};
  std::vector<std::string> wantEvents = {};
  std::vector<AuditRecord> wantAudit = {};
  std::vector<std::string> wantGate = {};
  std::vector<RebootPending> wantNotices = {};
  // Only the first case counts probes, because grace-window cycles are the ones that skip the
  // probe.
  int wantProbes = -1;  // -1: not checked
};

// In each case the script drives the cycle and the recorded actions, events, audits, gate effects
// and notices are then compared as whole lists, so any extra entry fails the case.
TEST(WatchdogCycleTest, EscalationLadderTable) {
  const std::vector<std::string> threeRestarts(3, "nginx restart");
  std::vector<LadderCase> cases = {
      {.name = "three restarts with grace windows, then exhausted once an hour",
       .script = std::string(18, 'D') + "T" + "DDD",
       .wantActions = threeRestarts,
       .wantEvents = {kRestart1, kRestart2, kRestart3,
                      "critical watchdog_exhausted [nginx] nginx still down after 3 restarts "
                      "(reboot escalation off)",
                      "critical watchdog_exhausted [nginx] nginx still down after 3 restarts "
                      "(reboot escalation off)"},
       .wantAudit = {kRestartOK, kRestartOK, kRestartOK},
       // 21 cycles, three of them inside a grace window
       .wantProbes = 18},
      {.name = "the fourth threshold announces a reboot and stores its notice",
       .watch = rebootingWatch(),
       .script = kToExhaustion,
       .wantActions = threeRestarts,
       .wantEvents = {kRestart1, kRestart2, kRestart3, kPending},
       .wantAudit = {kRestartOK, kRestartOK, kRestartOK},
       .wantNotices = {{"service", "nginx", kReason, "2025-12-15T12:04:20Z"}}},
      {.name = "a healthy check before the due time withdraws the announcement",
       .watch = rebootingWatch(),
       .script = kToExhaustion + "H" + "T",
       .wantActions = threeRestarts,
       .wantEvents = {kRestart1, kRestart2, kRestart3, kPending},
       .wantAudit = {kRestartOK, kRestartOK, kRestartOK}},
      {.name = "a due reboot stamps, records its reason, audits, raises and reboots",
       .watch = rebootingWatch(),
       .script = kToExhaustion + "TD",
       .wantActions = threeRestarts,
       .wantEvents = {kRestart1, kRestart2, kRestart3, kPending, kReboot},
       .wantAudit = {kRestartOK, kRestartOK, kRestartOK, kRebootAudit},
       .wantGate = {"stamp", "reason " + kReason, "reboot"}},
      {.name = "a snooze holds the due reboot with one event; it happens after the snooze",
       .watch = rebootingWatch(),
       .snoozeEndSec = 5000,
       .script = kToExhaustion + "TDDTD",
       .wantActions = threeRestarts,
       .wantEvents = {kRestart1, kRestart2, kRestart3, kPending,
                      "warning watchdog_reboot_snoozed_hold [nginx] nginx is still down; reboot "
                      "held until 2025-12-15T13:23:20Z (snoozed)",
                      kReboot},
       .wantAudit = {kRestartOK, kRestartOK, kRestartOK, kRebootAudit},
       .wantGate = {"stamp", "reason " + kReason, "reboot"}},
      {.name = "a stamp that cannot be written suppresses the reboot",
       .watch = rebootingWatch(),
       .stampFails = true,
       .script = kToExhaustion + "TD",
       .wantActions = threeRestarts,
       .wantEvents = {kRestart1, kRestart2, kRestart3, kPending,
                      "critical watchdog_reboot_suppressed [nginx] nginx still down; reboot "
                      "suppressed because the anti-loop timestamp could not be persisted"},
       .wantAudit = {kRestartOK, kRestartOK, kRestartOK},
       .wantGate = {"stamp"}},
      {.name = "a stamp younger than minRebootSec withdraws the announcement; hourly events",
       .watch = rebootingWatch(),
       .script = kToExhaustion + "R" + "DDDD" + "T" + "DDD",
       .wantActions = threeRestarts,
       .wantEvents =
           {kRestart1, kRestart2, kRestart3, kPending,
            "critical watchdog_reboot_suppressed [nginx] nginx still down; reboot "
            "suppressed (within the minimum reboot interval — guards against boot loops)",
            "critical watchdog_reboot_suppressed [nginx] nginx still down; reboot "
            "suppressed (within the minimum reboot interval — guards against boot loops)"},
       .wantAudit = {kRestartOK, kRestartOK, kRestartOK}},
      {.name = "Allow actions off: blocked at every threshold, nothing restarted",
       .caps = {.allowActions = false, .allowReboot = false},
       .script = "DDDDDD",
       .wantEvents = {"warning watchdog_blocked [nginx] nginx is down but Allow actions is off — "
                      "not restarting",
                      "warning watchdog_blocked [nginx] nginx is down but Allow actions is off — "
                      "not restarting"}},
      {.name = "Allow reboot off after the restarts: exhausted, needing Allow reboot, hourly",
       .watch = rebootingWatch(),
       .caps = {.allowActions = true, .allowReboot = false},
       .script = std::string(18, 'D') + "T" + "DDD",
       .wantActions = threeRestarts,
       .wantEvents = {kRestart1, kRestart2, kRestart3,
                      "critical watchdog_exhausted [nginx] nginx still down after 3 restarts; "
                      "reboot escalation needs Allow reboot (set locally)",
                      "critical watchdog_exhausted [nginx] nginx still down after 3 restarts; "
                      "reboot escalation needs Allow reboot (set locally)"},
       .wantAudit = {kRestartOK, kRestartOK, kRestartOK}},
      {.name = "no reboot control: suppressed as unavailable, hourly; nothing announced",
       .watch = rebootingWatch(),
       .gateAvailable = false,
       .script = std::string(18, 'D') + "T" + "DDD",
       .wantActions = threeRestarts,
       .wantEvents = {kRestart1, kRestart2, kRestart3,
                      "critical watchdog_reboot_suppressed [nginx] nginx still down; automatic "
                      "reboot is not available in this build",
                      "critical watchdog_reboot_suppressed [nginx] nginx still down; automatic "
                      "reboot is not available in this build"},
       .wantAudit = {kRestartOK, kRestartOK, kRestartOK}},
      {.name = "a service that is not running is started: one restart, start's outcome",
       .watch =
           [] {
             // With 2 failures and a limit of 2, two D cycles reach the first threshold, which is
             // why the event reads (1/2). The audit keeps start's first output line.
             Watch w = httpWatch();
             w.failures = 2;
             w.restartLimit = 2;
             return w;
           }(),
       .outcomes = {{"restart", {std::string(broker::kNotRunning), false}},
                    {"start", {"started nginx\nactive", true}}},
       .script = "DD",
       .wantActions = {"nginx restart", "nginx start"},
       .wantEvents = {"warning watchdog_restart [nginx] restarted nginx (1/2) after failing http "
                      "check"},
       .wantAudit = {{"watchdog_restart", "nginx", "started nginx", true}}},
      {.name = "a start that fails too is reported as not restarted",
       .outcomes = {{"restart", {std::string(broker::kNotRunning), false}},
                    {"start", {"Job for nginx.service failed.\nSee the journal", false}}},
       .script = "DDD",
       .wantActions = {"nginx restart", "nginx start"},
       .wantEvents = {"warning watchdog_restart [nginx] could not restart nginx (1/3) after "
                      "failing http check"},
       .wantAudit = {{"watchdog_restart", "nginx", "Job for nginx.service failed.", false}}},
      {.name = "any other restart failure asks nothing more and is reported as failed",
       .outcomes = {{"restart", {"Unit nginx.service is masked.", false}}},
       .script = "DDD",
       .wantActions = {"nginx restart"},
       .wantEvents = {"warning watchdog_restart [nginx] could not restart nginx (1/3) after "
                      "failing http check"},
       .wantAudit = {{"watchdog_restart", "nginx", "Unit nginx.service is masked.", false}}},
  };

  // Every case gets a fresh rig, so counters, notices and recorded calls never carry over from one
  // case to the next.
  for (const LadderCase& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig(policyOf({c.watch}));
    rig.host.setCaps(c.caps);
    for (const auto& [verb, outcome] : c.outcomes) rig.host.setOutcome(verb, outcome);
    rig.gate.isAvailable = c.gateAvailable;
    rig.gate.stampFails = c.stampFails;
    // The snooze is set before the script runs, so it is already in place when the reboot falls
    // due.
    if (c.snoozeEndSec)
      rig.gate.snoozeUntil(rig.clock.now() + std::chrono::seconds(*c.snoozeEndSec));

    rig.play(c.script);

    EXPECT_EQ(rig.host.actions(), c.wantActions);
    EXPECT_EQ(rig.lines(), c.wantEvents);
    EXPECT_EQ(rig.audit.records(), c.wantAudit);
    EXPECT_EQ(rig.gate.effects(), c.wantGate);
    // Cases that leave wantNotices empty also check that the announcement was withdrawn or never
    // made.
    EXPECT_EQ(rig.cycle.rebootPendingSnapshot(), c.wantNotices);
    if (c.wantProbes >= 0) {
      EXPECT_EQ(static_cast<int>(rig.probe.calls().size()), c.wantProbes);
    }
    // With the gate unavailable, the cycle must not touch the gate at all, not even to query it.
    if (!c.gateAvailable) {
      EXPECT_TRUE(rig.gate.calls().empty());
    }
  }
}

// The fourth threshold returns kDecideExhausted here even though rebootOnFail and allowReboot are
// both on, which is why this case never reboots.
TEST(WatchdogCycleTest, ConnectionLimitDropsOnceThenRestartsAndNeverReboots) {
  // Pure decisions for a database at its connection limit (health 1).
  Watch w = rebootingWatch();
  Caps on{.allowActions = true, .allowReboot = true};
  // now stays fixed for all calls, so the ladder below advances on the count of calls alone.
  Clock::WallTime now{std::chrono::seconds{1765800000}};
  WatchState state;
  std::vector<int> got;
  for (int i = 0; i < 15; ++i)
    got.push_back(decideState(state, kAtConnectionLimit, w, on, now, true));
  // The pattern steps every third call: the 3rd call drops connections once, the 6th, 9th and 12th
  // restart, and the 15th is exhausted.
  std::vector<int> want = {0, 0, kDecideDropConnections, 0, 0, kDecideRestart,
                           0, 0, kDecideRestart,         0, 0, kDecideRestart,
                           0, 0, kDecideExhausted};
  EXPECT_EQ(got, want);
  EXPECT_EQ(state.kills, 1);
  // The last action, the restart on the 12th call, set the grace deadline 20 s after the fixed
  // now.
  EXPECT_EQ(state.graceUntil, now + 20s);

  WatchState blocked;
  // Default-constructed Caps; the third call's kDecideBlocked shows they do not allow actions.
  Caps off{};
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(decideState(blocked, kAtConnectionLimit, w, off, now, true), 0);
  EXPECT_EQ(decideState(blocked, kAtConnectionLimit, w, off, now, true), kDecideBlocked);
  // A blocked decision counts no connection drop.
  EXPECT_EQ(blocked.kills, 0);

  // Announced, then merely at the limit: the announcement is withdrawn and counting resumes.
  WatchState announced;
  // This simulates a watch whose reboot was announced and then held by a snooze.
  announced.rebootDue = now;
  announced.snoozeHeld = true;
  // A connection-limit result clears both the due time and the hold, and counts as the first
  // failure of a new run.
  EXPECT_EQ(decideState(announced, kAtConnectionLimit, w, on, now, true), 0);
  EXPECT_FALSE(announced.rebootDue);
  EXPECT_FALSE(announced.snoozeHeld);
  EXPECT_EQ(announced.fails, 1);
}

// Values below 10 s fall back to 30 s, and anything above 3600 s is cut to 3600 s. For example, 9
// gives 30 s while 10 is kept.
TEST(WatchdogCycleTest, IntervalFollowsThePolicyWithinBounds) {
  struct Case {
    int64_t intervalSec;
    std::chrono::seconds want;
  };
  for (const Case& c : std::vector<Case>{{0, 30s},
                                         {5, 30s},
                                         {9, 30s},
                                         {10, 10s},
                                         {600, 600s},
                                         {3600, 3600s},
                                         {1'000'000'000'000, 3600s}}) {
    // No watches are needed, because interval() depends only on the policy's intervalSec.
    CycleRig rig(policyOf({}, c.intervalSec));
    EXPECT_EQ(rig.cycle.interval(), c.want) << c.intervalSec;
  }
}

TEST(WatchdogCycleTest, DisabledPolicyChecksNothing) {
  Watchdog policy = policyOf({httpWatch()});
  policy.enabled = false;
  CycleRig rig(policy);
  // An unknown repair state would normally raise a hold. The empty hold kind checked below shows
  // that a disabled policy skips the repair check as well.
  rig.host.setRepairActivity({.known = false, .name = ""});
  rig.play("DDDD");
  EXPECT_TRUE(rig.probe.calls().empty());
  EXPECT_TRUE(rig.events.events().empty());
  EXPECT_EQ(rig.cycle.repairHoldKind(), "");
}

// Each watch restarts on its first failure, so without the change a single run would restart all
// three.
TEST(WatchdogCycleTest, PolicyChangeMidCycleStopsTheRemainingWatches) {
  Watch a = httpWatch("a"), b = httpWatch("b"), c = httpWatch("c");
  for (Watch* w : {&a, &b, &c}) w->failures = 1;
  CycleRig rig(policyOf({a, b, c}));
  for (const char* s : {"a", "b", "c"}) rig.probe.setHealthy(s, false);
  bool replaced = false;
  // The hook fires during a's probe, so the policy changes after a was checked but before its
  // result is acted on.
  rig.probe.onProbe = [&](const Watch& w) {
    if (w.service != "a" || replaced) return;
    replaced = true;
    rig.policies.replace(policyOf({a, b, c}));
    // Tables are reset the way the concurrent test's controller does after a replace.
    rig.cycle.resetTables();
  };

  rig.run();
  // b and c are not probed, because the generation taken at the start of the cycle is no longer
  // current.
  EXPECT_EQ(rig.probe.calls(), std::vector<std::string>{"a"});
  EXPECT_TRUE(rig.host.actions().empty());  // a's failure came in after the change

  rig.clock.advance(30s);
  rig.run();
  // The next cycle reads the new generation and handles all three watches from an idle start.
  EXPECT_EQ(rig.host.actions(), (std::vector<std::string>{"a restart", "b restart", "c restart"}));
}

TEST(WatchdogCycleTest, DiskWatchRaisesAndClearsOnceAndNeverActs) {
  Watch disk;
  disk.service = "data";
  // The padded, mixed-case check name is still handled as a disk check, as the disk events and the
  // absence of probes show.
  disk.check = " Disk ";
  disk.rebootOnFail = false;
  CycleRig rig(policyOf({disk}));
  DiskHealth readOnly;
  readOnly.readOnlyMounts = {"/srv"};
  DiskDevice sda;
  sda.device = "sda";
  sda.status = "failing";
  DiskHealth failingDevice;
  failingDevice.devices = {sda};
  // failingDevice already holds its own copy of sda, so switching sda to ok here affects only the
  // fine report.
  sda.status = "ok";
  sda.badSectors = 0;
  DiskHealth fine;
  fine.devices = {sda};

  // No report raises or clears nothing. A repeated fault, or a different fault while one is
  // already raised, adds no event. Only a healthy report clears, and a fault after that raises
  // again.
  for (const std::optional<DiskHealth>& report :
       std::vector<std::optional<DiskHealth>>{std::nullopt, fine, readOnly, readOnly, failingDevice,
                                              fine, std::nullopt, failingDevice}) {
    rig.host.setDiskHealth(report);
    rig.run();
    rig.clock.advance(10s);
  }
  EXPECT_EQ(rig.lines(), (std::vector<std::string>{
                             "critical disk [data] Storage fault — read-only filesystem: /srv",
                             "info disk [data] Storage fault cleared",
                             "critical disk [data] Storage fault — sda SMART failing"}));
  EXPECT_TRUE(rig.probe.calls().empty());
  EXPECT_TRUE(rig.host.actions().empty());
}

// The repair hold kind is "" when nothing is running, "repair" when a named tool is seen, and
// "unknown" when the state cannot be verified. An event is raised only when the kind changes.
TEST(WatchdogCycleTest, RepairHoldKindChangesRaiseOneEventEach) {
  struct Step {
    DiskRepairActivity activity;
    std::string wantKind;
    std::string wantEvent;  // "" when none
  };
  const std::string resumed =
      "info watchdog_maintenance_resumed [system] Filesystem maintenance is no longer detected — "
      "automatic recovery will resume after a fresh 60-second settle window";
  std::vector<Step> steps = {
      {{true, ""}, "", ""},
      {{true, "fsck.ext4"},
       "repair",
       "warning watchdog_maintenance_suppressed [system] Filesystem repair (fsck.ext4) detected — "
       "automatic connection cleanup, service restarts, and reboot escalation are paused"},
      {{true, "e2fsck"}, "repair", ""},
      {{false, ""},
       "unknown",
       "warning watchdog_maintenance_suppressed [system] Automatic recovery paused because the "
       "watchdog could not verify whether a filesystem repair is running"},
      {{false, ""}, "unknown", ""},
      {{true, ""}, "", resumed},
      {{true, ""}, "", ""},
  };
  // Events are cleared before each step, so every step checks only what its own run raised.
  CycleRig rig(policyOf({httpWatch()}));
  for (const Step& s : steps) {
    rig.events.clear();
    rig.host.setRepairActivity(s.activity);
    rig.run();
    EXPECT_EQ(rig.cycle.repairHoldKind(), s.wantKind) << s.activity.name;
    EXPECT_EQ(rig.lines(), s.wantEvent.empty() ? std::vector<std::string>{}
                                               : std::vector<std::string>{s.wantEvent})
        << s.activity.name;
  }
}

TEST(WatchdogCycleTest, RepairHoldResetsTheEpisodeAndItsEndStartsASettleWindow) {
  CycleRig rig(policyOf({rebootingWatch()}));
  // kToExhaustion leaves exactly one pending reboot notice to be withdrawn by the hold.
  rig.play(kToExhaustion);
  ASSERT_EQ(rig.cycle.rebootPendingSnapshot().size(), 1u);

  rig.host.setRepairActivity({true, "xfs_repair"});
  // Probe calls are cleared so the check below counts only cycles run during the hold.
  rig.probe.clear();
  rig.play("DDDD");
  // The hold withdraws the pending notice and checks nothing while it lasts.
  EXPECT_TRUE(rig.cycle.rebootPendingSnapshot().empty());
  EXPECT_TRUE(rig.probe.calls().empty());

  rig.host.setRepairActivity({true, ""});
  rig.events.clear();
  // The first cycle after the hold ends plus five more, at 10 s apart, all fall inside the 60 s
  // window.
  rig.play("DDDDDD");  // the settle window: 60 s from the end of the hold
  EXPECT_TRUE(rig.probe.calls().empty());
  rig.play("DDD");  // a fresh episode: three failures, the first restart
  EXPECT_EQ(rig.probe.calls().size(), 3u);
  // The restart counter starts again at 1 and the first restart comes without an earlier grace
  // cycle, which shows the old episode was dropped.
  EXPECT_EQ(rig.lines(),
            (std::vector<std::string>{
                "info watchdog_maintenance_resumed [system] Filesystem maintenance is no longer "
                "detected — automatic recovery will resume after a fresh 60-second settle window",
                kRestart1}));
}

// The watch fails on its first check, so only a repair seen after the probe can stop the restart.
TEST(WatchdogCycleTest, ARepairStartingDuringTheCheckWinsOverTheRestart) {
  Watch w = httpWatch();
  w.failures = 1;
  CycleRig rig(policyOf({w}));
  // The repair begins while the probe is running, so it is unknown when the cycle starts and known
  // by the time the cycle acts.
  rig.probe.onProbe = [&](const Watch&) { rig.host.setRepairActivity({true, "btrfs"}); };
  rig.play("D");
  EXPECT_TRUE(rig.host.actions().empty());
  EXPECT_EQ(rig.events.kinds(), std::vector<std::string>{"watchdog_maintenance_suppressed"});
  EXPECT_EQ(rig.cycle.repairHoldKind(), "repair");
}

// After resetTables(), the next three failures produce restart 1/3 again rather than continuing
// the exhausted episode.
TEST(WatchdogCycleTest, ResetTablesWithdrawsNoticesAndStartsEveryWatchIdle) {
  CycleRig rig(policyOf({rebootingWatch()}));
  rig.play(kToExhaustion);
  ASSERT_EQ(rig.cycle.rebootPendingSnapshot().size(), 1u);
  rig.cycle.resetTables();
  EXPECT_TRUE(rig.cycle.rebootPendingSnapshot().empty());

  rig.events.clear();
  rig.play("DDD");
  EXPECT_EQ(rig.lines(), std::vector<std::string>{kRestart1});
}

// One thread runs 300 cycles, each 30 s apart. Another thread keeps replacing the policy,
// resetting tables and calling the read accessors until the first thread sets done.
TEST(WatchdogCycleConcurrentTest, PolicyReplacedWhileCyclesRun) {
  Watch a = httpWatch("a"), b = rebootingWatch();
  a.failures = 1;
  b.failures = 1;
  CycleRig rig(policyOf({a, b}));
  rig.probe.setHealthy("a", false);
  rig.probe.setHealthy("nginx", false);
  std::atomic<bool> done{false};

  std::jthread cycles([&] {
    for (int i = 0; i < 300; ++i) {
      rig.run();
      rig.clock.advance(30s);
    }
    done = true;
  });
  std::jthread controller([&] {
    int n = 0;
    while (!done) {
      Watch extra = httpWatch("extra" + std::to_string(n % 3));
      rig.policies.replace(
          policyOf(n % 2 ? std::vector<Watch>{a, b} : std::vector<Watch>{b, extra, a}));
      // The accessors are called only to share the cycle with the running thread; their results
      // are discarded.
      rig.cycle.resetTables();
      (void)rig.cycle.rebootPendingSnapshot();
      (void)rig.cycle.repairHoldKind();
      (void)rig.cycle.interval();
      ++n;
      std::this_thread::yield();
    }
  });
  cycles.join();
  controller.join();

  // Every restart asked for was audited once, whatever the interleaving.
  auto ops = rig.audit.ops();
  // Each restart the host performed must be matched by exactly one watchdog_restart audit record,
  // whatever the interleaving.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "watchdog_restart"),
            static_cast<std::ptrdiff_t>(rig.host.actions().size()));
  // A settled policy then runs as usual from an idle start.
  rig.policies.replace(policyOf({a}));
  rig.cycle.resetTables();
  rig.host.clear();
  // a fails once and is restarted on that first failure. b is gone, so no reboot notice can
  // remain.
  rig.play("D", "a");
  EXPECT_EQ(rig.host.actions(), std::vector<std::string>{"a restart"});
  EXPECT_TRUE(rig.cycle.rebootPendingSnapshot().empty());
}

}  // namespace
}  // namespace qv::watchdog
