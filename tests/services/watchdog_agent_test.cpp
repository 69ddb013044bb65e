// The service watchdog end to end: the agent and its root broker over an
// init directory of LSB scripts that drive a private nginx and Redis on
// loopback. A signed controller sets the policy with qvwarden-ctl; killed
// servers come back through the broker within the restart limit, a server
// that cannot come back is reported exhausted once, and a reboot is never
// asked for without the capability. Power programs are recording stand-ins.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "json/json.h"
#include "support/agent_process.h"
#include "support/controller_session.h"
#include "support/broker_stand_in.h"
#include "support/prerequisite.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::readWholeFile;

const std::string kToken = "watchdog-e2e-token-0123456789abcdef";
const std::string kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const std::string kScripts = QV_SERVICES_SCRIPTS;

ProcessResult script(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/bash"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::runProcess(argv, {"PATH=" + kSystemPath}, 60s);
}

// "port=N pid=N dir=DIR" of a test-server script.
int announced(const std::string& out, const std::string& field) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(field + "=([0-9]+)"))) return 0;
  return std::stoi(m[1]);
}

pid_t pidFrom(const std::string& pidFile) {
  if (!std::filesystem::exists(pidFile)) return 0;
  pid_t pid = static_cast<pid_t>(std::atol(readWholeFile(pidFile).c_str()));
  return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
}

// Ends a daemon and everything in its process group at once.
void killGroup(pid_t pid) {
  ASSERT_GT(pid, 0);
  pid_t group = ::getpgid(pid);
  ASSERT_GT(group, 1);
  ASSERT_EQ(::kill(-group, SIGKILL), 0);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
}

class WatchdogAgent : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string state = dir.file("state");
  std::string nginxDir = dir.file("nginx");
  std::string redisDir = dir.file("redis");
  // Init scripts are run only from a directory no one but root can change,
  // all the way up (the build tree; sticky parents such as /tmp count).
  std::string initDir = std::string(QV_SERVICES_RUN_DIR) + "/watchdog-init";
  int nginxPort = 0;
  std::unique_ptr<testing::BrokerWithStandIns> broker;
  std::unique_ptr<testing::AgentProcess> agent;
  std::unique_ptr<testing::ControllerSession> ctl;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the broker runs as root only";
    if (!std::filesystem::exists("/usr/sbin/nginx") || !std::filesystem::exists("/usr/bin/redis-server"))
      QV_MISSING_PREREQUISITE("nginx or redis-server is not installed");
    ProcessResult nginx = script({kScripts + "/nginx.sh", "start", nginxDir});
    ASSERT_EQ(nginx.status, 0) << nginx.out << nginx.err;
    nginxPort = announced(nginx.out, "port");
    ASSERT_GT(nginxPort, 0) << nginx.out;
    ProcessResult redis = script({kScripts + "/redis.sh", "start", redisDir});
    ASSERT_EQ(redis.status, 0) << redis.out << redis.err;
    ProcessResult init = script({kScripts + "/init_dir.sh", initDir, nginxDir, redisDir});
    ASSERT_EQ(init.status, 0) << init.out << init.err;

    broker = testing::BrokerWithStandIns::start(dir.file("broker"), {"QVWARDEN_INIT_DIR=" + initDir});
    ASSERT_TRUE(broker->ready()) << broker->error();

    // A ceiling that grants actions but never reboots.
    agent = std::make_unique<testing::AgentProcess>(testing::AgentSettings{
        .state = state,
        .token = kToken,
        .env = {"QVWARDEN_INITCAPS=actions", broker->socketVariable(),
                "QVWARDEN_INIT_DIR=" + initDir}});
    ASSERT_TRUE(agent->ready()) << agent->process().err();
    ctl = std::make_unique<testing::ControllerSession>(QV_CTL_BINARY, dir.file("ctl"), agent->port());
    ASSERT_EQ(ctl->enrol(kToken), "");
    ProcessResult caps = ctl->run({"request", "POST", "/caps", R"({"allowActions":true})"});
    ASSERT_EQ(caps.status, 0) << caps.err << caps.out;
  }

  void TearDown() override {
    if (agent) (void)agent->stop();
    broker.reset();
    (void)script({kScripts + "/nginx.sh", "stop", nginxDir});
    (void)script({kScripts + "/redis.sh", "stop", redisDir});
    EXPECT_EQ(testing::endProcessesUnder({dir.path(), initDir}), 0u)
        << "a private server outlived the test";
    std::error_code ignored;
    std::filesystem::remove_all(initDir, ignored);
  }

  Json getJson(const std::string& path) { return ctl->request("GET", path); }
  std::vector<std::string> eventDetails() { return ctl->eventDetails(); }

  // Waits (bounded) until "/events" holds `detail`.
  bool waitForEvent(const std::string& detail, std::chrono::seconds limit = 60s) {
    return testing::eventually(
        [&] {
          auto all = eventDetails();
          return std::find(all.begin(), all.end(), detail) != all.end();
        },
        limit);
  }

  size_t countEvents(const std::string& detail) {
    auto all = eventDetails();
    return static_cast<size_t>(std::count(all.begin(), all.end(), detail));
  }

  std::vector<Json> audited(const std::string& op, const std::string& target) {
    return testing::auditRecords(state, op, target.c_str());
  }

  // Two failed checks in a row before a restart: one probe that a loaded
  // machine answers late must not start an episode of its own.
  std::string policy(bool rebootOnFail) {
    Json nginx = {{"service", "nginx"},  {"check", "http"},   {"target", "http://127.0.0.1:" + std::to_string(nginxPort) + "/"},
                  {"failures", 2},       {"restartLimit", 2}, {"graceSec", 1},
                  {"rebootOnFail", rebootOnFail}};
    Json redis = {{"service", "redis"}, {"check", "service"}, {"failures", 2}, {"restartLimit", 2}, {"graceSec", 1}};
    Json health = {{"service", "nginx"},
                   {"check", "https"},
                   {"target", "https://127.0.0.1:" + std::to_string(agent->port()) + "/health"},
                   {"tlsFingerprint", agent->fingerprint()},
                   {"failures", 1}};
    Json p = {{"enabled", true}, {"intervalSec", 10}, {"watches", Json::array({nginx, redis, health})}};
    return encodeJson(p);
  }

  void setPolicy(bool rebootOnFail) {
    ProcessResult r = ctl->run({"request", "POST", "/watchdog", policy(rebootOnFail)});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto answer = parseJson(r.out);
    ASSERT_TRUE(answer) << r.out;
    EXPECT_EQ((*answer)["enabled"], true);
    EXPECT_EQ((*answer)["lockupStatus"]["crashLoops"], Json::array());
  }
};

TEST_F(WatchdogAgent, KilledServersComeBackWithinTheLimitAndAnUnrecoverableOneIsReportedOnce) {
  setPolicy(false);
  pid_t nginxFirst = pidFrom(nginxDir + "/nginx.pid");
  pid_t redisFirst = pidFrom(redisDir + "/redis.pid");
  ASSERT_GT(nginxFirst, 0);
  ASSERT_GT(redisFirst, 0);

  // Healthy: two cycles and nothing restarts (the pinned check on the agent's own /health passes).
  std::this_thread::sleep_for(22s);
  EXPECT_EQ(eventDetails(), std::vector<std::string>{});
  EXPECT_EQ(pidFrom(nginxDir + "/nginx.pid"), nginxFirst);

  killGroup(nginxFirst);
  ASSERT_TRUE(waitForEvent("restarted nginx (1/2) after failing http check")) << ::testing::PrintToString(eventDetails());
  pid_t nginxSecond = pidFrom(nginxDir + "/nginx.pid");
  EXPECT_GT(nginxSecond, 0);
  EXPECT_NE(nginxSecond, nginxFirst);
  auto restarts = audited("watchdog_restart", "nginx");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0]["ok"], true);

  killGroup(redisFirst);
  ASSERT_TRUE(waitForEvent("restarted redis (1/2) after failing service check")) << ::testing::PrintToString(eventDetails());
  EXPECT_GT(pidFrom(redisDir + "/redis.pid"), 0);
  ASSERT_EQ(audited("watchdog_restart", "redis").size(), 1u);

  // A configuration nginx refuses: every restart fails, then one exhausted report.
  dir.write("nginx/nginx.conf", "this is not an nginx configuration;\n", 0644);
  killGroup(nginxSecond);
  ASSERT_TRUE(waitForEvent("nginx still down after 2 restarts (reboot escalation off)", 120s))
      << ::testing::PrintToString(eventDetails());
  std::this_thread::sleep_for(12s);
  restarts = audited("watchdog_restart", "nginx");
  ASSERT_EQ(restarts.size(), 3u) << ::testing::PrintToString(eventDetails())
                                 << ::testing::PrintToString(restarts);
  EXPECT_EQ(restarts[1]["ok"], false);
  EXPECT_EQ(restarts[2]["ok"], false);
  EXPECT_EQ(countEvents("could not restart nginx (1/2) after failing http check"), 1u);
  EXPECT_EQ(countEvents("could not restart nginx (2/2) after failing http check"), 1u);
  EXPECT_EQ(countEvents("nginx still down after 2 restarts (reboot escalation off)"), 1u);

  // With reboot escalation asked for, the missing capability is reported and nothing reboots.
  setPolicy(true);
  ASSERT_TRUE(waitForEvent(
      "nginx still down after 2 restarts; reboot escalation needs Allow reboot (set locally)", 120s))
      << ::testing::PrintToString(eventDetails());
  EXPECT_TRUE(broker->recorded().empty()) << ::testing::PrintToString(broker->recorded());

  // Every event raised is counted, in the snapshot and in the state file.
  size_t raised = eventDetails().size();
  Json metrics = getJson("/metrics");
  EXPECT_EQ(metrics.value("issueEvents", -1), static_cast<int64_t>(raised));
  EXPECT_EQ(readWholeFile(state + "/watchdog-issues"), std::to_string(raised));
}

}  // namespace
}  // namespace qv
