// The watchdog's "service" judgement and the broker's verbs share one
// candidate step; both back ends run against recording stand-ins.
#include "actions/service_candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions/privilege_broker_operations.h"
#include "support/fakes/fake_runner.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

// Each case puts two executable scripts, nginx and redis-server, in a temporary init directory. It
// then compares the verdict with the exact "<script> status" commands the check ran.
TEST(CatalogueServiceRunningTest, DirectInitDirectory) {
  struct Case {
    const char* what;
    std::string watched;
    int redisStatus;
    bool want;
    std::vector<std::string> wantCalls;  // script names asked for their status
  };
  // A watched name is matched after trimming and case folding, as " Redis-Server " shows. Exit
  // status 3 means stopped. Status 4 also means not running, and the redis-server script is then
  // asked a second time. A name outside the catalogue, or a table name that is not catalogued,
  // runs nothing. The catalogued but uninstalled "mongod" probes the installed scripts and finds
  // no match.
  const Case cases[] = {
      {"redis watch finds redis-server", "redis", 0, true, {"nginx", "redis-server"}},
      {"the unit name works too", " Redis-Server ", 0, true, {"nginx", "redis-server"}},
      {"stopped", "redis", 3, false, {"nginx", "redis-server"}},
      {"status says nothing: not running", "redis", 4, false,
       {"nginx", "redis-server", "redis-server"}},
      {"name outside the catalogue", "tomcat", 0, false, {}},
      {"table name not catalogued", "sshd", 0, false, {}},
      {"catalogued, not installed", "mongod", 0, false, {"nginx", "redis-server"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::testing::TempDir dir;
    // scripts is the init.d path inside the temporary directory; the write calls below create the
    // scripts there with mode 0755.
    std::string scripts = dir.file("init.d");
    dir.write("init.d/nginx", "#!/bin/sh\n", 0755);
    dir.write("init.d/redis-server", "#!/bin/sh\n", 0755);
    testing::FakeRunner runner;
    // FakeRunner matches the full command text and replies with the given output and exit status.
    runner.answer(scripts + "/nginx status", "", 0);
    runner.answer(scripts + "/redis-server status", "", c.redisStatus);
    // scriptSafe accepts every path here, so the temporary scripts are never rejected on that
    // ground.
    auto manager = platform::makeServiceManager(
        runner, {.initDir = scripts, .scriptsDirect = true, .scriptSafe = [](const std::string&) {
                   return true;
                 }});
    EXPECT_EQ(catalogueServiceRunning(*manager, c.watched), c.want);
    std::vector<std::string> want;
    // Expected commands join the directory, the script name and " status", e.g.
    // "<scripts>/redis-server status".
    for (const auto& n : c.wantCalls) want.push_back(scripts + "/" + n + " status");
    EXPECT_EQ(runner.calls(), want);
  }
}

// Both listing commands must match the manager's text exactly, flags included, or FakeRunner will
// not answer them.
constexpr const char* kUnitFilesCall =
    "systemctl list-unit-files --type=service --plain --no-legend --no-pager";
constexpr const char* kUnitsCall =
    "systemctl list-units --type=service --all --plain --no-legend --no-pager --full";

// The unit-file listing includes the alias redis.service and the template postgresql@.service next
// to real units.
constexpr std::string_view kUnitFiles =
    "nginx.service enabled enabled\n"
    "redis-server.service enabled enabled\n"
    "redis.service alias -\n"
    "postgresql.service enabled enabled\n"
    "postgresql@.service indirect enabled\n";

// Builds one list-units row. For example, unitRow("nginx", "active") gives "nginx.service loaded
// active x description\n".
std::string unitRow(std::string_view unit, std::string_view active) {
  return std::string(unit) + ".service loaded " + std::string(active) + " x description\n";
}

TEST(CatalogueServiceRunningTest, SystemdUnits) {
  struct Case {
    const char* what;
    std::string watched;
    std::string units;
    bool listingFails;
    bool want;
  };
  // The umbrella postgresql unit stays "active (exited)" while its cluster is down.
  const std::string umbrella = unitRow("postgresql", "active");
  // "postgres" reaches the cluster unit postgresql@15-main. When a cluster unit is listed, its
  // state decides and the active umbrella is ignored. With no cluster unit, the umbrella decides.
  // A listing that exits 1 yields false even though its row says active.
  const Case cases[] = {
      {"redis-server unit runs", "redis", unitRow("redis-server", "active"), false, true},
      {"redis-server unit dead", "redis", unitRow("redis-server", "inactive"), false, false},
      {"cluster runs", "postgres", umbrella + unitRow("postgresql@15-main", "active"), false, true},
      {"cluster down, umbrella active", "postgresql",
       umbrella + unitRow("postgresql@15-main", "failed"), false, false},
      {"no cluster unit: the umbrella tells", "postgresql", umbrella, false, true},
      {"listing failed", "nginx", unitRow("nginx", "active"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeRunner runner;
    runner.answer(kUnitFilesCall, std::string(kUnitFiles));
    runner.answer(kUnitsCall, c.units, c.listingFails ? 1 : 0);
    auto manager = platform::makeSystemdServiceManager(runner);
    EXPECT_EQ(catalogueServiceRunning(*manager, c.watched), c.want);
    // The verdict comes from the two listings alone, run once each and in this order, with no
    // per-unit status call.
    EXPECT_EQ(runner.calls(), (std::vector<std::string>{kUnitFilesCall, kUnitsCall}))
        << "only the listing runs";
  }
}

// Gives the broker a Power whose reboot and flushDns both report failure with empty output.
class NoPower final : public platform::Power {
 public:
  Outcome reboot() override { return {"", false}; }
  Outcome flushDns() override { return {"", false}; }
};

// The broker acts on what the watchdog judged: with the cluster down, a
// restart is refused and a start reaches the cluster unit.
TEST(CatalogueServiceRunningTest, BrokerVerbsUseTheSameCandidates) {
  struct Case {
    std::string verb;
    bool wantOk;
    std::string wantOutput;
    std::string wantMutation;  // empty: none
  };
  // With the cluster failed, restart is refused with broker::kNotRunning and runs no command.
  // Start issues "systemctl start -- postgresql@15-main" and returns its output "started".
  const Case cases[] = {
      {"restart", false, std::string(broker::kNotRunning), ""},
      {"start", true, "started", "systemctl start -- postgresql@15-main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    testing::FakeRunner runner;
    runner.answer(kUnitFilesCall, std::string(kUnitFiles));
    runner.answer(kUnitsCall, unitRow("postgresql", "active") + unitRow("postgresql@15-main", "failed"));
    // The start answer is registered in both cases; the restart case passes only if it is never
    // called.
    runner.answer("systemctl start -- postgresql@15-main", "started");
    auto manager = platform::makeSystemdServiceManager(runner);
    NoPower power;
    broker::BrokerOperations ops(*manager, power);
    auto r = ops.serviceMutation("postgresql", c.verb);
    EXPECT_EQ(r.ok, c.wantOk);
    EXPECT_EQ(r.output, c.wantOutput);
    // Every verb runs the same two listings first, then at most the one mutating command.
    std::vector<std::string> want = {kUnitFilesCall, kUnitsCall};
    if (!c.wantMutation.empty()) want.push_back(c.wantMutation);
    EXPECT_EQ(runner.calls(), want);
  }
}

}  // namespace
}  // namespace qv
