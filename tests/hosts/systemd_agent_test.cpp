// What the packaged agent sees and repairs on a real systemd host, through
// its signed API: the journal, services through systemctl, the watchdog's
// restarts through the root broker, and runtime dependencies read as
// packaged (no capabilities).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "hosts/packaged_host.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

class SystemdAgent : public PackagedHostTest {
 protected:
  // The text "/logs" answers for `source`.
  std::string logs(const std::string& source) {
    ProcessResult r = ctl().run({"request", "GET", "/logs?source=" + source + "&lines=500"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::optional<bool> serviceRunning(const std::string& name) {
    Json answer = ctl().request("GET", "/services");
    for (const auto& s : answer.value("services", Json::array())) {
      if (s.value("name", "") == name) return s.value("running", false);
    }
    return std::nullopt;
  }
};

TEST_F(SystemdAgent, JournalLinesOfTheSystemAndOfAUnit) {
  const std::string marker = "qv-marker-" + std::to_string(::getpid());
  ASSERT_EQ(host().run("logger -t qv-test " + marker + "-os").status, 0);
  ASSERT_EQ(
      host().run("systemd-run --quiet --wait --unit=qv-echo /bin/echo " + marker + "-unit").status,
      0);
  EXPECT_TRUE(eventually([&] { return logs("os").find(marker + "-os") != std::string::npos; },
                         std::chrono::seconds(20)))
      << logs("os");
  EXPECT_TRUE(
      eventually([&] { return logs("qv-echo").find(marker + "-unit") != std::string::npos; },
                 std::chrono::seconds(20)))
      << logs("qv-echo");
}

TEST_F(SystemdAgent, AFailedUnitIsNotRunningAndTheWatchdogRestartsAKilledNginxThroughTheBroker) {
  ASSERT_EQ(host().run("systemctl is-active nginx").out, "active\n");
  // Killed with no watchdog policy yet: systemd marks it failed, and failed is not running.
  const std::string first = packaged->unitProperty("nginx", "MainPID");
  ASSERT_EQ(host().run("systemctl kill --kill-who=main --signal=KILL nginx").status, 0);
  ASSERT_TRUE(eventually([&] { return host().run("systemctl is-failed nginx").out == "failed\n"; },
                         std::chrono::seconds(20)));
  EXPECT_TRUE(
      eventually([&] { return serviceRunning("nginx") == false; }, std::chrono::seconds(30)))
      << ctl().request("GET", "/services");

  // The operator lets the agent act (its ceiling in agent.conf), the controller turns it on.
  ASSERT_TRUE(packaged->configure("initcaps=actions"));
  Json caps = ctl().request("POST", "/caps", R"({"allowActions":true})");
  ASSERT_EQ(caps["allowActions"], true) << caps;
  Json nginx = {{"service", "nginx"}, {"check", "http"},   {"target", "http://127.0.0.1:80/"},
                {"failures", 2},      {"restartLimit", 3}, {"graceSec", 1}};
  Json policy = ctl().request(
      "POST", "/watchdog",
      Json{{"enabled", true}, {"intervalSec", 10}, {"watches", Json::array({nginx})}}.dump());
  ASSERT_EQ(policy["enabled"], true) << policy;

  // The failed one is started again; then killed once more while watched, restarted.
  const std::string second =
      packaged->activeWithNewMainPid("nginx", first, std::chrono::seconds(90));
  ASSERT_NE(second, "");
  ASSERT_EQ(host().run("systemctl kill --kill-who=main --signal=KILL nginx").status, 0);
  EXPECT_NE(packaged->activeWithNewMainPid("nginx", second, std::chrono::seconds(90)), "");
  EXPECT_TRUE(eventually(
      [&] {
        auto details = ctl().eventDetails();
        return std::count(details.begin(), details.end(),
                          "restarted nginx (2/3) after failing http check") == 1;
      },
      std::chrono::seconds(30)))
      << ::testing::PrintToString(ctl().eventDetails());
  auto restarts = auditRecords(packaged->statePath(), "watchdog_restart", "nginx");
  ASSERT_EQ(restarts.size(), 2u);
  for (const auto& record : restarts) EXPECT_EQ(record.value("ok", false), true) << record;
}

TEST_F(SystemdAgent, ARuntimeConnectionOfOtherUsersIsAPair) {
  // A Node.js client of user nobody holding a connection to the host's Redis
  // (user redis): the agent, as packaged, may read neither's descriptors.
  ASSERT_EQ(host()
                .run("systemd-run --quiet --unit=qv-node-client --uid=nobody /usr/bin/node -e "
                     "\"require('net').connect(6379, '127.0.0.1'); setInterval(() => {}, 1e9)\"")
                .status,
            0);
  Json answer;
  auto hasPair = [&] {
    answer = ctl().request("GET", "/dependencies?source=runtimeConnections");
    for (const auto& r : answer.value("relationships", Json::array())) {
      if (r.value("dependent", "") == "nodejs" && r.value("dependency", "") == "redis" &&
          r.value("kind", "") == "established-tcp")
        return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(hasPair, std::chrono::seconds(30))) << answer;
  EXPECT_EQ(answer["accessible"], true) << answer;
}

}  // namespace
}  // namespace qv::testing
