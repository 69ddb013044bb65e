// Guarded reboots end to end: the agent and its root broker (recording
// stand-ins for every power program), a private nginx behind an LSB init
// directory, and a signed controller. A snooze set through "/action" shows
// in "/watchdog"; a watched nginx that cannot be brought back is announced
// two minutes ahead, then reboots the machine once through the broker, and
// the anti-loop stamp holds every later cycle.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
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

// Enrols the controller session in SetUp.
const std::string kToken = "reboot-e2e-token-0123456789abcdef0";
const std::string kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const std::string kScripts = QV_SERVICES_SCRIPTS;

// Runs a fixture script under bash with only the system PATH and a 60-second limit.
ProcessResult script(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/bash"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::runProcess(argv, {"PATH=" + kSystemPath}, 60s);
}

// Takes the first "port=N" the script printed. 0 means nothing was announced, which SetUp treats
// as a failure.
int announcedPort(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("port=([0-9]+)"))) return 0;
  return std::stoi(m[1]);
}

// Gives 0 if the pid file is missing, holds no number, or names no live process. kill with signal
// 0 sends nothing and only probes whether the process exists.
pid_t pidFrom(const std::string& pidFile) {
  if (!std::filesystem::exists(pidFile)) return 0;
  pid_t pid = static_cast<pid_t>(std::atol(readWholeFile(pidFile).c_str()));
  return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
}

class RebootAgent : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string state = dir.file("state");
  std::string nginxDir = dir.file("nginx");
  // Init scripts run only from a root-only tree: the build tree, not /tmp.
  std::string initDir = std::string(QV_SERVICES_RUN_DIR) + "/reboot-init";
  std::string loggerLog = dir.file("logger.log");
  int nginxPort = 0;
  std::unique_ptr<testing::BrokerWithStandIns> broker;
  std::unique_ptr<testing::AgentProcess> agent;
  std::unique_ptr<testing::ControllerSession> ctl;

  // The order matters. nginx must be up before init_dir.sh points the init directory at it, beside
  // a Redis directory that does not exist. The broker must be running before the agent, whose
  // environment carries the broker's socket variable.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the broker runs as root only";
    if (!std::filesystem::exists("/usr/sbin/nginx")) QV_MISSING_PREREQUISITE("nginx is not installed");
    ProcessResult nginx = script({kScripts + "/nginx.sh", "start", nginxDir});
    ASSERT_EQ(nginx.status, 0) << nginx.out << nginx.err;
    nginxPort = announcedPort(nginx.out);
    ASSERT_GT(nginxPort, 0) << nginx.out;
    ProcessResult init = script({kScripts + "/init_dir.sh", initDir, nginxDir, dir.file("no-redis")});
    ASSERT_EQ(init.status, 0) << init.out << init.err;

    // Broker and agent get the same init directory, so the agent's restarts go to the same private
    // nginx.
    broker = testing::BrokerWithStandIns::start(dir.file("broker"), {"QVWARDEN_INIT_DIR=" + initDir});
    ASSERT_TRUE(broker->ready()) << broker->error();

    // The reboot log hook's `logger` is a stand-in too: nothing reaches the host's log.
    dir.write("agent-bin/logger", "#!/bin/sh\necho \"logger $*\" >> " + loggerLog + "\n", 0755);
    agent = std::make_unique<testing::AgentProcess>(testing::AgentSettings{
        .state = state,
        .token = kToken,
        .pathPrefix = dir.file("agent-bin"),
        .env = {"QVWARDEN_INITCAPS=all", broker->socketVariable(), "QVWARDEN_INIT_DIR=" + initDir,
                "QVWARDEN_SENTINEL_DIR=" + dir.file("no-companion")}});
    ASSERT_TRUE(agent->ready()) << agent->process().err();
    // Enrolment and the caps request must both succeed before any action or reboot policy is
    // accepted.
    ctl = std::make_unique<testing::ControllerSession>(QV_CTL_BINARY, dir.file("ctl"), agent->port());
    ASSERT_EQ(ctl->enrol(kToken), "");
    ProcessResult caps =
        ctl->run({"request", "POST", "/caps", R"({"allowActions":true,"allowReboot":true})"});
    ASSERT_EQ(caps.status, 0) << caps.err << caps.out;
  }

  // The agent stops first so it cannot restart nginx or call the broker while the rest is torn
  // down. Any process still running under the test's directories or the init directory counts as a
  // failure.
  void TearDown() override {
    if (agent) (void)agent->stop();
    broker.reset();
    (void)script({kScripts + "/nginx.sh", "stop", nginxDir});
    EXPECT_EQ(testing::endProcessesUnder({dir.path(), initDir}), 0u)
        << "a private server outlived the test";
    // Removal errors are ignored. The init directory lives in the shared build tree, outside the
    // temporary directory that cleans itself up.
    std::error_code ignored;
    std::filesystem::remove_all(initDir, ignored);
  }

  Json request(const std::string& method, const std::string& path, const std::string& body = "") {
    return ctl->request(method, path, body);
  }

  // Sends {"op":..., "arg":...} to "/action" and returns the agent's answer.
  Json action(const std::string& op, const std::string& arg) {
    return request("POST", "/action", encodeJson(Json{{"op", op}, {"arg", arg}}));
  }

  std::vector<std::string> eventDetails() { return ctl->eventDetails(); }

  std::vector<Json> audited(const std::string& op) { return testing::auditRecords(state, op); }
};

// A 30-minute snooze. The time in the reply must equal snoozedUntil in "/watchdog". The sentinel
// directory does not exist, so the sentinel reads as neither installed nor running.
TEST_F(RebootAgent, SnoozeActionShowsInTheWatchdogStatusAndClears) {
  Json snoozed = action("snooze_reboot", "30");
  ASSERT_EQ(snoozed["ok"], true) << snoozed;
  const std::string output = snoozed["output"];
  // The text after this prefix is the timestamp compared below.
  ASSERT_TRUE(output.starts_with("automatic reboots snoozed until ")) << output;
  const std::string until = output.substr(std::string("automatic reboots snoozed until ").size());

  Json status = request("GET", "/watchdog")["lockupStatus"];
  EXPECT_EQ(status["snoozedUntil"], until);
  EXPECT_EQ(status["sentinel"], Json::parse(R"({"installed":false,"running":false})"));
  EXPECT_FALSE(status.contains("keychain"));
  EXPECT_FALSE(status.contains("rebootPending"));

  // A non-numeric argument is refused. An unlisted service with "off" is refused too, and "0"
  // clears the snooze.
  EXPECT_EQ(action("snooze_reboot", "soon")["output"],
            "snooze_reboot needs a number of minutes (0 clears the snooze)");
  EXPECT_EQ(action("serverapp_fix", "ab|off")["output"],
            "choose a crash-looping service the guard listed, and off or repair");
  EXPECT_EQ(action("snooze_reboot", "0")["output"], "reboot snooze cleared");
  EXPECT_FALSE(request("GET", "/watchdog")["lockupStatus"].contains("snoozedUntil"));
  // No power program ran through the broker at any point.
  EXPECT_TRUE(broker->recorded().empty());
}

TEST_F(RebootAgent, UnrecoverableServiceRebootsOnceAfterItsNoticeAndTheStampHoldsLaterCycles) {
  // One failed check and one failed restart are enough to call for a reboot. The policy checks
  // every 10 s and allows one reboot per 300 s.
  Json watch = {{"service", "nginx"},  {"check", "http"},
                {"target", "http://127.0.0.1:" + std::to_string(nginxPort) + "/"},
                {"failures", 1},       {"restartLimit", 1},
                {"graceSec", 1},       {"rebootOnFail", true}};
  Json policy = {{"enabled", true}, {"intervalSec", 10}, {"minRebootSec", 300},
                 {"watches", Json::array({watch})}};
  ASSERT_EQ(request("POST", "/watchdog", encodeJson(policy))["enabled"], true);

  // A configuration nginx refuses, then nginx gone: its one restart fails.
  dir.write("nginx/nginx.conf", "this is not an nginx configuration;\n", 0644);
  // The nginx config was just made invalid, so the single restart the watch allows cannot succeed.
  pid_t nginx = pidFrom(nginxDir + "/nginx.pid");
  ASSERT_GT(nginx, 0);
  // The negative pid signals nginx's whole process group, so the master and its workers die
  // together.
  ASSERT_EQ(::kill(-::getpgid(nginx), SIGKILL), 0);

  // The notice names the reboot time, and that time must match dueAt in "/watchdog".
  const std::string notice = ctl->waitForEventMatching(
      "^nginx could not be recovered after 1 restarts — rebooting the machine at (\\S+) unless", 90s);
  ASSERT_FALSE(notice.empty()) << ::testing::PrintToString(eventDetails());
  Json pending = request("GET", "/watchdog")["lockupStatus"]["rebootPending"];
  ASSERT_EQ(pending.size(), 1u) << pending;
  EXPECT_EQ(pending[0]["source"], "service");
  EXPECT_EQ(pending[0]["service"], "nginx");
  const std::string dueAt = pending[0]["dueAt"];
  EXPECT_NE(notice.find(dueAt), std::string::npos) << notice;
  // Announced, not done: the power programs stay untouched for the notice.
  EXPECT_TRUE(broker->recorded().empty());

  // Waits out the two-minute notice plus margin, up to 200 s, for the event that marks the reboot
  // itself.
  ASSERT_FALSE(ctl->waitForEventMatching(
                   "^nginx could not be recovered after 1 restarts — rebooting the machine$", 200s)
                   .empty())
      << ::testing::PrintToString(eventDetails());
  // Polls the broker for up to 100 × 200 ms, i.e. 20 s.
  for (int i = 0; i < 100 && broker->recorded().empty(); ++i) std::this_thread::sleep_for(200ms);
  EXPECT_EQ(broker->recorded(), std::vector<std::string>{"shutdown -r now"});

  testing::expectOneWatchdogRebootRecorded(state, "nginx");
  EXPECT_TRUE(readWholeFile(loggerLog).starts_with("logger -t qvwarden watchdog initiated reboot: nginx"))
      << readWholeFile(loggerLog);
  EXPECT_FALSE(request("GET", "/watchdog")["lockupStatus"].contains("rebootPending"));

  // The fresh stamp holds every later cycle: no second reboot.
  ASSERT_FALSE(ctl->waitForEventMatching("^nginx still down; reboot suppressed \\(within the minimum reboot interval", 60s)
                   .empty())
      << ::testing::PrintToString(eventDetails());
  // 25 s covers at least two more 10-second cycles, all inside the 300-second minimum from the
  // fresh stamp. The single recorded reboot must not grow.
  std::this_thread::sleep_for(25s);
  EXPECT_EQ(broker->recorded(), std::vector<std::string>{"shutdown -r now"});
  EXPECT_EQ(audited("watchdog_reboot").size(), 1u);
}

}  // namespace
}  // namespace qv
