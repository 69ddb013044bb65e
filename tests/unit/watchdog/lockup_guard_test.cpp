/*
 * Exercises the lockup guard at two levels. LockupProbe::decide is a per-check state machine: a
 * check arms only after its first healthy result, and a later failure opens an episode that warns
 * once. Once the failure window has passed, decide chooses between rebooting, needing capabilities
 * and being held, reporting each choice once until recovery. LockupGuardRunner runs the SSH and
 * network checks each cycle from policy, capabilities, reboot gate and repair hold, turning
 * decisions into events, audit records, gate effects and a reboot hook; fillStatus and
 * pendingReboots expose its state. GuardFixture drives it with scripted fakes and a fake clock,
 * one cycle every 30 s.
 */
#include "watchdog/lockup_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/fakes/fake_health_probe.h"
#include "support/fakes/fake_watchdog_host.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/fakes/recording_reboot_gate.h"
#include "support/fakes/recording_watchdog_events.h"
#include "watchdog/watchdog_cycle.h"

namespace qv::watchdog {
namespace {

using namespace std::chrono_literals;
using qv::testing::AuditRecord;

// cycle() hands out the shared policy with its generation; current() answers false for every
// generation once replacedDuringProbe is set, as if the policy had changed while the probes ran.
class GuardPolicySource final : public WatchdogPolicySource {
 public:
  PolicyCycle cycle() const override { return {policy, generation}; }
  bool current(uint64_t g) const override { return !replacedDuringProbe && g == generation; }
  std::shared_ptr<const Watchdog> policy = std::make_shared<const Watchdog>();
  uint64_t generation = 1;
  bool replacedDuringProbe = false;
};

// Probe answers the test sets per cycle.
class ScriptedLockupProbes final : public LockupProbes {
 public:
  // Every probed port is recorded, so tests can see which port a cycle checked and how many probes
  // ran.
  bool sshBannerOK(int port) override {
    sshPorts.push_back(port);
    return ssh;
  }
  std::string gateway() override { return gw; }
  bool networkReachable(std::string_view, const std::vector<std::string>&) override { return net; }
  bool ssh = true;
  bool net = true;
  std::string gw;
  std::vector<int> sshPorts;
};

// kind() reports the hold in force when a cycle starts; refresh() stands for the re-check just
// before a reboot, replacing now with atLastMoment and reporting whether any hold remains.
class ScriptedHold final : public RepairHold {
 public:
  std::string kind() override { return now; }
  bool refresh(const Watchdog&) override {
    now = atLastMoment;
    return !now.empty();
  }
  std::string now;
  std::string atLastMoment;
};

// Builds an enabled policy with a 30 s interval and a 3-minute failure window; network targets are
// filled only when the network check is on.
Watchdog guardPolicy(bool ssh, bool network) {
  Watchdog p = disabledWatchdog();
  p.enabled = true;
  p.intervalSec = 30;
  LockupGuard g;
  g.ssh = ssh;
  g.network = network;
  g.networkTargets = network ? std::vector<std::string>{"192.0.2.1", "example.test:443"}
                             : std::vector<std::string>{};
  g.failMinutes = 3;
  p.lockup = g;
  return p;
}

constexpr Caps kRebootCaps{.allowActions = true, .allowReboot = true};

// The reboot hook only counts, so a test can see a reboot without one happening.
struct GuardFixture {
  GuardFixture() {
    host.setCaps(kRebootCaps);
    guard.setRebootHook([this] { ++reboots; });
  }
  // One cycle per character ('H' healthy, 'F' failing), 30 s apart.
  void run(const Watchdog& policy, std::string_view ssh, std::string_view net = "") {
    // The longer script sets the cycle count; once the shorter one runs out, its probe keeps its
    // last answer, and both probes start healthy.
    size_t n = std::max(ssh.size(), net.size());
    for (size_t i = 0; i < n; ++i) {
      if (i < ssh.size()) probes.ssh = ssh[i] == 'H';
      if (i < net.size()) probes.net = net[i] == 'H';
      guard.runCycle(policy, policies.generation, hold);
      clock.advance(30s);
    }
  }

  GuardPolicySource policies;
  qv::testing::FakeWatchdogHost host;
  qv::testing::RecordingRebootGate gate;
  ScriptedLockupProbes probes;
  qv::testing::RecordingWatchdogEvents events;
  qv::testing::RecordingAuditSink audit;
  qv::testing::FakeClock clock;  // 2025-12-15T12:00:00Z
  ScriptedHold hold;
  // Declared after every dependency it references, so they are constructed before it and destroyed
  // after it.
  LockupGuardRunner guard{LockupGuardDeps{policies, host, gate, probes, events, audit, clock}};
  int reboots = 0;
};

TEST(LockupProbeTest, DecideFollowsOneFailureEpisode) {
  const auto t0 = Clock::WallTime{std::chrono::seconds{1765800000}};
  struct Step {
    bool healthy;
    std::chrono::seconds at;
    Caps caps;
    bool permitted;
    LockupDecision want;
  };
  const Caps off{};
  const Caps actionsOnly{.allowActions = true};
  // Window 180 s. Trace: the failure starts at 60 s, so at 240 s the window has passed. The second
  // field of each decision is true on the first decision of its kind and false on a repeat, as the
  // needs-caps and held pairs show.
  const std::vector<Step> steps = {
      {false, 0s, kRebootCaps, true, {}},                               // not armed yet
      {true, 30s, kRebootCaps, true, {}},                               // arms
      {false, 60s, kRebootCaps, true, {LockupAction::kFailing, true}},  // warns once
      {false, 90s, kRebootCaps, true, {}},
      {false, 240s, off, true, {LockupAction::kNeedsCaps, true}},  // window passed
      {false, 270s, actionsOnly, true, {LockupAction::kNeedsCaps, false}},
      {false, 300s, kRebootCaps, false, {LockupAction::kHeld, true}},  // another kind of block
      {false, 330s, kRebootCaps, false, {LockupAction::kHeld, false}},
      {false, 360s, kRebootCaps, true, {LockupAction::kReboot, true}},
      {false, 390s, kRebootCaps, false, {LockupAction::kHeld, true}},  // the stamp is fresh now
      {true, 420s, kRebootCaps, true, {LockupAction::kRecovered, true}},
      {true, 450s, kRebootCaps, true, {}},
  };
  LockupProbe probe;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(probe.decide(s.healthy, t0 + s.at, 180s, 300s, s.caps, s.permitted), s.want)
        << "step " << i;
  }
}

TEST(LockupProbeTest, LongSilenceRestartsTheWindow) {
  const auto t0 = Clock::WallTime{std::chrono::seconds{1765800000}};
  LockupProbe probe;
  (void)probe.decide(true, t0, 180s, 300s, kRebootCaps, true);
  EXPECT_EQ(probe.decide(false, t0 + 30s, 180s, 300s, kRebootCaps, true).action,
            LockupAction::kFailing);
  // Ten minutes without a probe: the failure starts again rather than
  // counting the silence.
  EXPECT_EQ(probe.decide(false, t0 + 630s, 180s, 300s, kRebootCaps, true).action,
            LockupAction::kNone);
  // Trace: 600 s after the last check the episode restarts at 630 s, so the 180 s window is
  // reached at 810 s rather than at 210 s.
  EXPECT_EQ(probe.failingSince, t0 + 630s);
  EXPECT_EQ(probe.decide(false, t0 + 810s, 180s, 300s, kRebootCaps, true).action,
            LockupAction::kReboot);
}

TEST(LockupGuardTest, EpisodesGiveTheirEvents) {
  struct Case {
    const char* what;
    Watchdog policy;
    std::string ssh, net;
    Caps caps = kRebootCaps;
    bool allowed = true;
    bool snoozed = false;
    std::vector<std::string> kinds;
    int reboots = 0;
  };
  // The window (3 minutes) is reached by the seventh failing cycle.
  const std::string fail7(7, 'F');
  // Trace for the window: the healthy cycle at 0 s arms the check, failures run from 30 s, and the
  // seventh failure falls at 210 s, 180 s after the first. The four extra failures in the blocked
  // cases check that each block is reported once, not every cycle.
  const std::vector<Case> cases = {
      {"never healthy: never armed",
       guardPolicy(true, false),
       "FFFFFFFFFFFF",
       "",
       kRebootCaps,
       true,
       false,
       {},
       0},
      {"window passes: one reboot",
       guardPolicy(true, false),
       "H" + fail7,
       "",
       kRebootCaps,
       true,
       false,
       {"lockup_ssh_failing", "lockup_reboot"},
       1},
      {"reboot off: one needs-cap",
       guardPolicy(true, false),
       "H" + fail7 + "FFFF",
       "",
       Caps{.allowActions = true},
       true,
       false,
       {"lockup_ssh_failing", "lockup_reboot_needs_cap"},
       0},
      {"fresh stamp: one suppressed",
       guardPolicy(true, false),
       "H" + fail7 + "FFFF",
       "",
       kRebootCaps,
       false,
       false,
       {"lockup_ssh_failing", "lockup_reboot_suppressed"},
       0},
      {"snooze: one snoozed",
       guardPolicy(true, false),
       "H" + fail7 + "FFFF",
       "",
       kRebootCaps,
       true,
       true,
       {"lockup_ssh_failing", "lockup_reboot_snoozed"},
       0},
      {"recovery after a warning",
       guardPolicy(true, false),
       "HFFHH",
       "",
       kRebootCaps,
       true,
       false,
       {"lockup_ssh_failing", "lockup_recovered"},
       0},
      {"network window",
       guardPolicy(false, true),
       "",
       "H" + fail7,
       kRebootCaps,
       true,
       false,
       {"lockup_network_failing", "lockup_reboot"},
       1},
      {"both at once: the SSH reboot only",
       guardPolicy(true, true),
       "H" + fail7,
       "H" + fail7,
       kRebootCaps,
       true,
       false,
       {"lockup_ssh_failing", "lockup_network_failing", "lockup_reboot"},
       1},
  };
  for (const Case& c : cases) {
    // Each case gets a new fixture, so events, gate state and clock start fresh.
    GuardFixture f;
    f.host.setCaps(c.caps);
    f.gate.allowed = c.allowed;
    // The snooze runs for an hour from the fixture's start, well past the end of every script
    // here.
    if (c.snoozed) f.gate.snoozeUntil(f.clock.now() + 1h);
    f.run(c.policy, c.ssh, c.net);
    EXPECT_EQ(f.events.kinds(), c.kinds) << c.what;
    EXPECT_EQ(f.reboots, c.reboots) << c.what;
    // Every lockup event carries the key system rather than the name of a target.
    for (const auto& e : f.events.events()) EXPECT_EQ(e.key, "system") << c.what;
  }
}

TEST(LockupGuardTest, RebootRecordsReasonAuditAndEventTexts) {
  GuardFixture f;
  f.probes.gw = "10.200.0.1";
  f.run(guardPolicy(false, true), "", "H" + std::string(7, 'F'));
  EXPECT_EQ(f.reboots, 1);
  const std::string reason = "lockup: no network (gateway 10.200.0.1) for 3 min";
  // The gate records the anti-loop stamp before the reason, and the reason quotes the gateway the
  // probes reported.
  EXPECT_EQ(f.gate.effects(), (std::vector<std::string>{"stamp", "reason " + reason}));
  // One audit record, marked successful, carries the same reason.
  EXPECT_EQ(f.audit.records(),
            (std::vector<AuditRecord>{{"watchdog_reboot", "lockup", reason, true}}));
  auto events = f.events.events();
  ASSERT_EQ(events.size(), 2u);
  // The first event is the warning at the start of the failure, the second the critical one at the
  // reboot.
  EXPECT_EQ(events[0].detail,
            "Lockup guard: the host cannot reach its gateway (10.200.0.1) or any network target — "
            "rebooting if it lasts 3 minutes");
  EXPECT_EQ(events[1].severity, "critical");
  EXPECT_EQ(events[1].detail,
            "Lockup guard: the host cannot reach its gateway (10.200.0.1) or any network target "
            "for 3 minutes — rebooting the machine");

  GuardFixture s;
  s.run(guardPolicy(true, false), "H" + std::string(7, 'F'));
  EXPECT_EQ(s.gate.effects(),
            (std::vector<std::string>{"stamp", "reason lockup: sshd stopped answering for 3 min"}));
  EXPECT_EQ(s.events.events()[1].detail,
            "Lockup guard: sshd on port 22 stopped sending its SSH banner for 3 minutes — "
            "rebooting the machine");
}

TEST(LockupGuardTest, BlockedTextsNameTheBlock) {
  GuardFixture f;
  f.gate.snoozeUntil(f.clock.now() + 1h);
  // Eight failures carry the episode one cycle past the window, so the last event is the block
  // report.
  f.run(guardPolicy(true, false), "H" + std::string(8, 'F'));
  EXPECT_EQ(f.events.events().back().detail,
            "Lockup guard: sshd on port 22 stopped sending its SSH banner for 3 minutes; reboot "
            "snoozed until 2025-12-15T13:00:00Z");

  GuardFixture g;
  g.gate.allowed = false;
  g.run(guardPolicy(true, false), "H" + std::string(8, 'F'));
  EXPECT_EQ(g.events.events().back().detail,
            "Lockup guard: sshd on port 22 stopped sending its SSH banner; reboot suppressed "
            "(within the minimum reboot interval — guards against boot loops)");

  GuardFixture c;
  c.host.setCaps(Caps{});
  c.run(guardPolicy(true, false), "H" + std::string(8, 'F'));
  EXPECT_EQ(c.events.events().back().detail,
            "Lockup guard: sshd on port 22 stopped sending its SSH banner for 3 minutes; rebooting "
            "needs Allow actions + Allow reboot (set locally)");
}

TEST(LockupGuardTest, TurningRebootsOnRebootsInTheNextCycle) {
  GuardFixture f;
  f.host.setCaps(Caps{.allowActions = true});
  const Watchdog policy = guardPolicy(true, false);
  // Ten failures pass the window while reboots are not allowed, giving one needs-cap event;
  // allowing them then reboots on the very next failing cycle.
  f.run(policy, "H" + std::string(10, 'F'));
  EXPECT_EQ(f.reboots, 0);
  f.host.setCaps(kRebootCaps);
  f.run(policy, "F");
  EXPECT_EQ(f.reboots, 1);
  EXPECT_EQ(
      f.events.kinds(),
      (std::vector<std::string>{"lockup_ssh_failing", "lockup_reboot_needs_cap", "lockup_reboot"}));
}

TEST(LockupGuardTest, ANewSshPortStartsUnarmed) {
  GuardFixture f;
  Watchdog policy = guardPolicy(true, false);
  f.run(policy, "HFF");
  // Changing the port drops the armed state, so the twelve failures on port 2222 never arm its
  // check and nothing beyond the port 22 warning is raised.
  policy.lockup->sshPort = 2222;
  f.run(policy, std::string(12, 'F'));
  EXPECT_EQ(f.events.kinds(), (std::vector<std::string>{"lockup_ssh_failing"}));
  EXPECT_EQ(f.reboots, 0);
  EXPECT_EQ(f.probes.sshPorts.back(), 2222);
  LockupStatus status;
  f.guard.fillStatus(status);
  EXPECT_FALSE(status.sshArmed);
}

TEST(LockupGuardTest, AStampThatCannotBeWrittenIsReportedEveryCycle) {
  GuardFixture f;
  f.gate.stampFails = true;
  // Failures run from 30 s and the window is reached at 210 s, so the cycles at 210, 240 and 270 s
  // each try to stamp and each report the suppression; without a stamp there is no audit record
  // and no reboot.
  f.run(guardPolicy(true, false), "H" + std::string(9, 'F'));
  EXPECT_EQ(f.reboots, 0);
  EXPECT_EQ(f.events.kinds(),
            (std::vector<std::string>{"lockup_ssh_failing", "lockup_reboot_suppressed",
                                      "lockup_reboot_suppressed", "lockup_reboot_suppressed"}));
  EXPECT_EQ(f.events.events().back().detail,
            "Lockup guard: sshd on port 22 stopped sending its SSH banner; reboot suppressed "
            "because the anti-loop timestamp could not be persisted");
  EXPECT_TRUE(f.audit.records().empty());
}

TEST(LockupGuardTest, RepairHoldsResetTheFailures) {
  for (std::string kind : {"repair", "unknown"}) {
    // A hold in force from the start of the cycle.
    GuardFixture f;
    const Watchdog policy = guardPolicy(true, false);
    f.run(policy, "HFF");
    // A hold in force at cycle start clears the failure time but keeps the check armed, and both
    // hold kinds here do the same.
    f.hold.now = kind;
    f.run(policy, std::string(10, 'F'));
    EXPECT_EQ(f.reboots, 0) << kind;
    LockupStatus status;
    f.guard.fillStatus(status);
    EXPECT_EQ(status.sshFailingSince, "") << kind;
    EXPECT_TRUE(status.sshArmed) << kind;

    // One found at the last moment before the reboot.
    GuardFixture g;
    // Here the hold appears only in the refresh before the reboot, which stops it before the gate
    // writes a stamp or a reason.
    g.hold.atLastMoment = kind;
    g.run(policy, "H" + std::string(7, 'F'));
    EXPECT_EQ(g.reboots, 0) << kind;
    EXPECT_TRUE(g.gate.effects().empty()) << kind;
    g.guard.fillStatus(status);
    EXPECT_EQ(status.sshFailingSince, "") << kind;
  }
}

TEST(LockupGuardTest, APolicyReplacedDuringTheProbesRecordsNothing) {
  GuardFixture f;
  f.policies.replacedDuringProbe = true;
  // current() stays false, so no cycle's result is kept: there are no events, and the status
  // equals a default one.
  f.run(guardPolicy(true, false), "HFFFFFFFFF");
  EXPECT_TRUE(f.events.events().empty());
  LockupStatus status;
  f.guard.fillStatus(status);
  EXPECT_EQ(status, LockupStatus{});
}

TEST(LockupGuardTest, StatusAndPendingEntries) {
  GuardFixture f;
  f.probes.gw = "10.1.2.1";
  const Watchdog policy = guardPolicy(true, true);
  // The failing cycle is the second one, 30 s after the fixture's start time.
  f.run(policy, "HF", "HF");  // failing since 12:00:30
  LockupStatus status;
  f.guard.fillStatus(status);
  EXPECT_TRUE(status.sshArmed);
  EXPECT_TRUE(status.networkArmed);
  EXPECT_EQ(status.sshFailingSince, "2025-12-15T12:00:30Z");
  EXPECT_EQ(status.networkFailingSince, "2025-12-15T12:00:30Z");
  EXPECT_EQ(status.lastCheck, "2025-12-15T12:00:30Z");
  EXPECT_EQ(status.gateway, "10.1.2.1");

  const std::string sshReason = "sshd on port 22 stopped sending its SSH banner";
  const std::string netReason =
      "the host cannot reach its gateway (10.1.2.1) or any network target";
  // Each due time is the failure start plus the 3-minute window, three and a half minutes after
  // the fixture's start.
  EXPECT_EQ(
      f.guard.pendingReboots(policy, std::nullopt),
      (std::vector<RebootPending>{{"lockup-ssh", "", sshReason, "2025-12-15T12:03:30Z"},
                                  {"lockup-network", "", netReason, "2025-12-15T12:03:30Z"}}));
  // The clock now stands 60 s after the start, so the snooze ends 31 minutes after it and, being
  // later, replaces the due time.
  const auto snoozeEnd = f.clock.now() + 30min;
  EXPECT_EQ(f.guard.pendingReboots(policy, snoozeEnd)[0].dueAt, "2025-12-15T12:31:00Z");
  Watchdog sshOnly = policy;
  sshOnly.lockup->network = false;
  // Turning the network check off leaves only the SSH entry, and a disabled policy gives none.
  EXPECT_EQ(f.guard.pendingReboots(sshOnly, std::nullopt).size(), 1u);
  EXPECT_TRUE(f.guard.pendingReboots(disabledWatchdog(), std::nullopt).empty());
}

// The cycle runs the guard at its end, with its own repair hold: a process
// list that could not be read holds the guard like a running repair.
TEST(LockupGuardTest, TheCycleRunsTheGuardUnderItsRepairHold) {
  GuardFixture f;
  qv::testing::FakeHealthProbe healthProbe;
  // The cycle is built over the fixture's fakes, so the guard it runs shares the policy, host,
  // gate and clock the test inspects.
  WatchdogCycle cycle(f.policies, healthProbe, f.host, f.gate, f.events, f.audit, f.clock);
  cycle.useLockupGuard(f.guard);
  f.policies.policy = std::make_shared<const Watchdog>(guardPolicy(true, false));
  for (bool healthy : {true, false, false}) {
    f.probes.ssh = healthy;
    cycle.runOnce({});
    f.clock.advance(30s);
  }
  // One probe per cycle, and only the first failing cycle warns.
  EXPECT_EQ(f.probes.sshPorts.size(), 3u);
  EXPECT_EQ(f.events.kinds(), (std::vector<std::string>{"lockup_ssh_failing"}));

  // An unreadable process list (known false) counts as a hold: the cycle skips the probe and
  // clears the failure.
  f.host.setRepairActivity(DiskRepairActivity{.known = false, .name = ""});
  cycle.runOnce({});
  EXPECT_EQ(f.probes.sshPorts.size(), 3u) << "held: not probed";
  LockupStatus status;
  f.guard.fillStatus(status);
  EXPECT_EQ(status.sshFailingSince, "");

  // A policy without a guard resets it too.
  f.host.setRepairActivity(DiskRepairActivity{.known = true, .name = ""});
  f.policies.policy = std::make_shared<const Watchdog>(guardPolicy(true, false));
  cycle.runOnce({});
  f.guard.fillStatus(status);
  EXPECT_FALSE(status.sshFailingSince.empty());
  Watchdog noGuard = guardPolicy(true, false);
  noGuard.lockup.reset();
  f.policies.policy = std::make_shared<const Watchdog>(noGuard);
  cycle.runOnce({});
  f.guard.fillStatus(status);
  EXPECT_EQ(status.sshFailingSince, "");
}

// The real reboot task against a gate whose graceful reboot is scripted.
class ScriptedGracefulGate final : public RebootGate {
 public:
  bool available() const override { return true; }
  bool rebootAllowed(int64_t) override { return true; }
  std::optional<Clock::WallTime> rebootSnoozedUntil(Clock::WallTime) override {
    return std::nullopt;
  }
  Status recordReboot() override { return ok(); }
  void recordRebootReason(std::string_view) override {}
  void rebootMachine() override {}
  // Every call counts an attempt and blocks until letGo; the first `failures` attempts fail with a
  // fixed message, later ones succeed.
  Outcome gracefulReboot() override {
    std::unique_lock lock(mutex);
    ++attempts;
    // Held until the test lets go, so a second request meets a busy task.
    released.wait(lock, [this] { return release; });
    return attempts <= failures ? Outcome{"broker refused: no", false} : Outcome{"", true};
  }
  void letGo() {
    std::lock_guard lock(mutex);
    release = true;
    released.notify_all();
  }
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  int attempts = 0;
  int failures = 0;
};

TEST(LockupRebootTaskConcurrentTest, RetriesOnceAfterThirtySecondsAndAuditsTheFinalFailure) {
  struct Case {
    int failures;
    int attempts;
    std::vector<AuditRecord> audit;
  };
  // Cases: with no failure there is one attempt; a single failure is retried once and succeeds;
  // two failures end after the retry with a failed audit record carrying the gate's message.
  const std::vector<Case> cases = {
      {0, 1, {}},
      {1, 2, {}},
      {2, 2, {{"watchdog_reboot", "lockup", "broker refused: no", false}}},
  };
  for (const Case& c : cases) {
    GuardPolicySource policies;
    qv::testing::FakeWatchdogHost host;
    ScriptedGracefulGate gate;
    gate.failures = c.failures;
    ScriptedLockupProbes probes;
    qv::testing::RecordingWatchdogEvents events;
    qv::testing::RecordingAuditSink audit;
    qv::testing::FakeClock clock;
    LockupGuardRunner guard(LockupGuardDeps{policies, host, gate, probes, events, audit, clock});
    guard.reboot();
    guard.reboot();  // one task at a time: this one is dropped
    gate.letGo();
    // Waits up to 2000 × 5 ms, 10 s of real time, for the task thread to finish.
    for (int i = 0; i < 2000 && guard.rebootInProgress(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(guard.rebootInProgress());
    EXPECT_EQ(gate.attempts, c.attempts) << c.failures;
    EXPECT_EQ(audit.records(), c.audit) << c.failures;
    // The fake clock records the task's sleeps: the initial delay, plus the retry wait whenever
    // the first attempt failed.
    auto expectedSleep = c.failures > 0 ? kLockupRebootDelay + kLockupRebootRetry
                                        : std::chrono::nanoseconds(kLockupRebootDelay);
    EXPECT_EQ(clock.slept(), expectedSleep) << c.failures;
  }
}

}  // namespace
}  // namespace qv::watchdog
