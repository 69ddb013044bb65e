// The cycle with the database probes: the MySQL three-state health, the
// connection drop before any restart, and the error-log scans.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/fakes/fake_database_probe.h"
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

class FixedPolicySource final : public WatchdogPolicySource {
 public:
  explicit FixedPolicySource(Watchdog policy)
      : policy_(std::make_shared<const Watchdog>(std::move(policy))) {}
  PolicyCycle cycle() const override { return {policy_, 1}; }
  bool current(uint64_t generation) const override { return policy_->enabled && generation == 1; }

 private:
  std::shared_ptr<const Watchdog> policy_;
};

Watch databaseWatch(std::string service, std::string check) {
  Watch w;
  w.service = std::move(service);
  w.check = std::move(check);
  w.rebootOnFail = true;
  w.dbAdminCredential = "admin";
  return w;
}

Watchdog policyOf(std::vector<Watch> watches) {
  Watchdog p;
  p.schema = 4;
  p.enabled = true;
  p.watches = std::move(watches);
  return p;
}

struct DBCycleRig {
  explicit DBCycleRig(std::vector<Watch> watches)
      : policies(policyOf(std::move(watches))),
        cycle(policies, probe, host, gate, events, audit, clock) {
    cycle.useDatabaseProbe(databases);
  }
  // One character per cycle of the "mysql" watch: 'H' healthy, 'L' at its
  // connection limit, 'D' down; each followed by 10 s.
  void play(std::string_view script) {
    for (char c : script) {
      databases.setMySQLState("mysql", c == 'H' ? kHealthy : c == 'L' ? kAtConnectionLimit : kDown);
      cycle.runOnce({});
      clock.advance(10s);
    }
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events.events())
      out.push_back(e.severity + " " + e.kind + " [" + e.key + "] " + e.detail);
    return out;
  }

  FixedPolicySource policies;
  qv::testing::FakeHealthProbe probe;
  qv::testing::FakeDatabaseProbe databases;
  qv::testing::FakeWatchdogHost host;
  qv::testing::RecordingRebootGate gate;
  qv::testing::RecordingWatchdogEvents events;
  qv::testing::RecordingAuditSink audit;
  qv::testing::FakeClock clock;
  WatchdogCycle cycle;
};

const std::string kDropped =
    "warning watchdog_db_kill [mysql] mysql hit its connection limit — dropped the stuck client "
    "connections to free the pool (no restart)";

TEST(DatabaseCycle, AFullPoolIsDroppedOnceBeforeAnyRestartAndNeverReboots) {
  DBCycleRig rig({databaseWatch("mysql", "mysql")});
  rig.play("LLL");
  EXPECT_EQ(rig.lines(), std::vector<std::string>{kDropped});
  EXPECT_EQ(
      rig.audit.records(),
      (std::vector<AuditRecord>{{"watchdog_db_kill", "mysql", "dropped stuck connections", true}}));
  EXPECT_TRUE(rig.host.actions().empty());
  EXPECT_TRUE(rig.probe.calls().empty());  // MySQL health never comes from the plain probe

  // Still full after the grace window: restarts follow, up to the limit, and
  // then only the exhaustion notice; no second drop, no reboot.
  rig.play(
      "LL"
      "LLL"
      "LL"
      "LLL"
      "LL"
      "LLL"
      "LL"
      "LLL");
  EXPECT_EQ(rig.host.actions(),
            (std::vector<std::string>{"mysql restart", "mysql restart", "mysql restart"}));
  std::vector<std::string> lines = rig.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kDropped), 1);
  EXPECT_EQ(lines.back(),
            "critical watchdog_exhausted [mysql] mysql still down after 3 restarts (reboot "
            "escalation off)");
  EXPECT_TRUE(rig.gate.effects().empty());

  // A healthy check ends the episode: the next full pool is dropped again.
  rig.events.clear();
  rig.play("HLLL");
  EXPECT_EQ(rig.lines(), std::vector<std::string>{kDropped});
}

TEST(DatabaseCycle, AFailedDropIsAuditedWithItsFirstLine) {
  DBCycleRig rig({databaseWatch("mysql", "mysql")});
  rig.databases.setDrop({"ERROR 1095 (HY000): You are not owner of thread 12\nmore", false});
  rig.play("LLL");
  EXPECT_EQ(
      rig.audit.records(),
      (std::vector<AuditRecord>{{"watchdog_db_kill", "mysql",
                                 "ERROR 1095 (HY000): You are not owner of thread 12", false}}));
  EXPECT_EQ(rig.lines(),
            std::vector<std::string>{
                "warning watchdog_db_kill_failed [mysql] mysql is at its connection limit and the "
                "connections could not be dropped (ERROR 1095 (HY000): You are not owner of thread "
                "12) — the account needs CONNECTION_ADMIN (MySQL 8.0+) or SUPER (5.7) to use the "
                "reserved connection slot"});
}

TEST(DatabaseCycle, ADownServerIsRestartedWithoutADrop) {
  DBCycleRig rig({databaseWatch("mysql", "mysql")});
  rig.play("DDD");
  EXPECT_EQ(rig.host.actions(), std::vector<std::string>{"mysql restart"});
  EXPECT_EQ(rig.audit.ops(), std::vector<std::string>{"watchdog_restart"});
}

TEST(DatabaseCycle, ScansRunEveryCycleOnlyWithTailErrorLog) {
  Watch scanned = databaseWatch("mysql", "mysql");
  scanned.tailErrorLog = true;
  Watch pg = databaseWatch("postgresql", "pg");
  DBCycleRig rig({scanned, pg});
  rig.databases.addFinding({"mysql_corruption", "mysql: possible database corruption — x"});
  // Down three times: a restart and its grace window, which skips the probe
  // but not the scan.
  rig.play("DDDD");
  std::vector<std::string> calls = rig.databases.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "scan mysql"), 4);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "mysql mysql"), 3);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "scan postgresql"), 0);
  // PostgreSQL health is the health probe's (which dispatches it).
  EXPECT_EQ(rig.probe.calls().size(), 4u);
  std::vector<std::string> lines = rig.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "critical mysql_corruption [mysql] mysql: possible database corruption — x");
}

}  // namespace
}  // namespace qv::watchdog
