#include "monitor/monitor_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/fakes/fake_runner.h"
#include "support/fakes/recording_event_notifier.h"
#include "support/fakes/recording_ingest_pusher.h"
#include "support/temp_dir.h"
#include "unit/metrics/fixture_services.h"

namespace qv::monitor {
namespace {

const std::string kAudit =
    "agent-1:audit_trail_degraded:Local_action_audit_evidence_could_not_be_written_or_its_storage_"
    "object_is_unsafe";
const std::string kState =
    "agent-1:persistent_state_degraded:One_or_more_non-authority_helper_settings_or_receipts_are_"
    "unavailable";

// A real collector over an empty fixture host; the two health hooks decide
// which conditions a cycle sees (one warning, one critical).
class MonitorFixture {
 public:
  explicit MonitorFixture(MonitorSettings settings)
      : services_({}),
        manager_(services_.manager()),
        collector_(runner_, clock, *manager_, environment(), hooks()),
        evaluator_(Thresholds{}, {}, "agent-1", clock),
        loop(collector_, evaluator_, store, pusher, notifier, clock, std::move(settings)) {}

  void cycle(bool degraded) {
    degraded_ = degraded;
    loop.runOnce({});
  }
  std::vector<std::string> pendingIDs() const {
    std::vector<std::string> out;
    for (const auto& e : store.pendingForPush().events)
      out.push_back((e.cleared ? "cleared " : "") + e.id);
    return out;
  }

  qv::testing::FakeClock clock;
  EventStore store;
  qv::testing::RecordingIngestPusher pusher;
  qv::testing::RecordingEventNotifier notifier;

 private:
  MetricsEnvironment environment() {
    MetricsEnvironment env;
    env.name = "web1";
    env.procRoot = dir_.file("proc");
    env.sysRoot = dir_.file("sys");
    env.mountTable = dir_.file("none");
    env.searchPath = dir_.path();
    env.fail2banLogs = {};
    env.probeT3 = false;
    env.mysqlCandidates = std::vector<std::string>{};
    return env;
  }
  MetricsHooks hooks() {
    MetricsHooks h;
    h.auditTrailInfo = [this]() -> std::optional<Json> {
      return Json{{"healthy", !degraded_}, {"failureCount", degraded_ ? 2 : 0}};
    };
    h.persistentStateHealth = [this]() -> std::optional<PersistentStateHealth> {
      if (!degraded_) return PersistentStateHealth{};
      return PersistentStateHealth{false, {{"notifiers", "invalid"}}};
    };
    return h;
  }

  qv::testing::TempDir dir_;
  qv::testing::FakeRunner runner_;
  qv::testing::FixtureServices services_;
  std::unique_ptr<platform::ServiceManager> manager_;
  std::atomic<bool> degraded_{false};
  MetricsCollector collector_;
  Evaluator evaluator_;

 public:
  MonitorLoop loop;
};

Event foreignInfoEvent() {
  Event e;
  e.id = "agent-1:watchdog:note";
  e.kind = "watchdog";
  e.severity = "info";
  return e;
}

TEST(MonitorLoopTest, PushesAndNotifiesByModeAndOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> modes;
    bool controlURL;
    bool storedAutonomous;
    bool pushFails;
    bool wantPushes;
    bool wantNotified;
  };
  std::vector<Case> cases = {
      {"push accepted: nothing notified",
       {"reporter", "autonomous"},
       true,
       false,
       false,
       true,
       false},
      {"push failed: the cycle's events notified",
       {"reporter", "autonomous"},
       true,
       false,
       true,
       true,
       true},
      {"no control URL: no push, notified",
       {"reporter", "autonomous"},
       false,
       false,
       false,
       false,
       true},
      {"the stored flag alone makes it autonomous", {"reporter"}, true, true, true, true, true},
      {"not autonomous: never notified", {"reporter"}, true, false, true, true, false},
      {"autonomous only: no push", {"autonomous"}, true, false, false, false, true},
      {"modes compare exactly", {"Reporter", "Autonomous"}, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorFixture f(MonitorSettings{c.modes, c.controlURL, 30});
    f.notifier.autonomous = c.storedAutonomous;
    if (c.pushFails) f.pusher.failNext(2);
    f.store.append(foreignInfoEvent());  // another task's event: pending, never notified here

    f.cycle(true);   // raises one critical and one warning condition
    f.cycle(false);  // clears both

    std::vector<std::string> raised = {kAudit, kState};
    std::vector<std::string> all = {kAudit, kState, "cleared " + kAudit, "cleared " + kState};
    EXPECT_EQ(f.notifier.ids(), c.wantNotified ? all : std::vector<std::string>{});

    auto pushes = f.pusher.pushes();
    if (!c.wantPushes) {
      EXPECT_TRUE(pushes.empty());
      EXPECT_EQ(f.pendingIDs().size(), 5u) << "unsent events stay pending";
      continue;
    }
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].snapshot.name, "web1");
    ASSERT_EQ(pushes[0].events.size(), 3u) << "the first push carries what was pending";
    EXPECT_EQ(pushes[0].events[0].id, "agent-1:watchdog:note");
    if (c.pushFails) {
      EXPECT_EQ(pushes[1].events.size(), 5u) << "a failed push sends its events again";
      EXPECT_EQ(f.pendingIDs().size(), 5u);
    } else {
      EXPECT_EQ(pushes[1].events.size(), 2u) << "only the second cycle's clears";
      EXPECT_TRUE(f.pendingIDs().empty());
    }
    EXPECT_EQ(f.store.recent().size(), 5u);
  }
}

TEST(MonitorLoopTest, RunsOnlyInItsModesAndNeverFasterThanFiveSeconds) {
  struct ModesCase {
    std::vector<std::string> modes;
    bool want;
  };
  std::vector<ModesCase> modes = {{{}, false},
                                  {{"endpoint"}, false},
                                  {{"Reporter"}, false},
                                  {{"reporter"}, true},
                                  {{"endpoint", "autonomous"}, true}};
  for (const auto& c : modes)
    EXPECT_EQ(MonitorLoop::wanted(c.modes), c.want) << ::testing::PrintToString(c.modes);

  struct IntervalCase {
    int64_t intervalSec;
    std::chrono::seconds want;
  };
  std::vector<IntervalCase> intervals = {{1, std::chrono::seconds(5)},
                                         {-3, std::chrono::seconds(5)},
                                         {5, std::chrono::seconds(5)},
                                         {30, std::chrono::seconds(30)}};
  for (const auto& c : intervals) {
    MonitorFixture f(MonitorSettings{{"autonomous"}, false, c.intervalSec});
    EXPECT_EQ(f.loop.interval(), c.want) << c.intervalSec;
    EXPECT_EQ(f.loop.name(), "monitor");
  }
}

TEST(MonitorLoopConcurrentTest, AnEventAppendedDuringASuccessfulPushWaitsForTheNext) {
  MonitorFixture f(MonitorSettings{{"reporter"}, true, 30});
  f.pusher.duringPush([&] {
    std::thread other([&] { f.store.append(foreignInfoEvent()); });
    other.join();
  });
  f.cycle(true);
  ASSERT_EQ(f.pusher.pushes().size(), 1u);
  EXPECT_EQ(f.pusher.pushes()[0].events.size(), 2u);
  EXPECT_EQ(f.pendingIDs(), (std::vector<std::string>{"agent-1:watchdog:note"}));

  f.pusher.duringPush({});
  f.cycle(true);
  ASSERT_EQ(f.pusher.pushes().size(), 2u);
  ASSERT_EQ(f.pusher.pushes()[1].events.size(), 1u);
  EXPECT_EQ(f.pusher.pushes()[1].events[0].id, "agent-1:watchdog:note");
  EXPECT_TRUE(f.pendingIDs().empty());
}

}  // namespace
}  // namespace qv::monitor
