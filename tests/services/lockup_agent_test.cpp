// The lockup guard end to end: the agent and its root broker, the broker's
// power programs recording stand-ins. (a) A private sshd on loopback is
// watched, then stopped with SIGSTOP: after the window exactly one
// "shutdown -r now" reaches the stand-in, and the fresh stamp holds later
// cycles. (b) The agent runs in a network namespace of this test's own whose
// default gateway is the far end of a veth pair in a second namespace of the
// test's own, so no probe can leave them; taking the gateway's address away
// reboots once, after a snooze held it. Both wait out real windows of three
// minutes (label slow) and run beside each other.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "json/json.h"
#include "support/agent_process.h"
#include "support/controller_session.h"
#include "support/prerequisite.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "watchdog/lockup_guard_probes.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::readWholeFile;
using testing::RunningProcess;

const std::string kToken = "lockup-e2e-token-0123456789abcdef0";
const std::string kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const std::string kScripts = QV_SERVICES_SCRIPTS;
const std::string kIp = "/usr/sbin/ip";
// A window is at least three minutes; a cycle every 10 s.
constexpr auto kWindowWait = 330s;

ProcessResult run(const std::vector<std::string>& argv) {
  return testing::runProcess(argv, {"PATH=" + kSystemPath}, 60s);
}

int announced(const std::string& out, const std::string& field) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(field + "=([0-9]+)"))) return 0;
  return std::stoi(m[1]);
}

// Polls `done` once a second until it holds or `limit` passes.
template <typename F>
bool eventually(F done, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(1s);
  }
  return done();
}

class LockupAgent : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string state = dir.file("state");
  std::string socketPath = dir.file("broker/broker.sock");
  std::string powerLog = dir.file("power.log");
  std::vector<std::string> launcher;  // empty, or "ip netns exec NAME"
  std::unique_ptr<RunningProcess> broker;
  std::unique_ptr<testing::AgentProcess> agent;
  std::unique_ptr<testing::ControllerSession> session;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the broker runs as root only";
  }

  // The broker (root namespace; the agent reaches it by its socket path) and
  // the agent with reboots permitted by its ceiling and its policy.
  void startAgent() {
    // The power programs the broker could run, and `logger` for the agent's
    // reboot log hook: none of them may touch the machine.
    for (const char* tool :
         {"shutdown", "systemctl", "resolvectl", "nscd", "reboot", "poweroff", "logger"}) {
      dir.write(std::string("standins/") + tool,
                "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> " + powerLog + "\n", 0755);
    }
    broker = RunningProcess::start(
        {QV_AGENT_BINARY, "--broker-service"},
        {"PATH=" + dir.file("standins") + ":" + kSystemPath, "INVOCATION_ID=qv-lockup-test",
         "QVWARDEN_BROKER_SOCKET=" + socketPath});
    ASSERT_NE(broker, nullptr);
    for (int i = 0; i < 200 && !std::filesystem::exists(socketPath); ++i)
      std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(std::filesystem::exists(socketPath)) << broker->err();

    agent = std::make_unique<testing::AgentProcess>(testing::AgentSettings{
        .state = state,
        .token = kToken,
        .pathPrefix = dir.file("standins"),
        .env = {"QVWARDEN_INITCAPS=actions,reboot", "QVWARDEN_BROKER_SOCKET=" + socketPath},
        .launcher = launcher});
    ASSERT_TRUE(agent->ready()) << agent->process().err();
    session = std::make_unique<testing::ControllerSession>(QV_CTL_BINARY, dir.file("ctl"),
                                                           agent->port(), launcher);
    ASSERT_EQ(session->enrol(kToken), "");
    ProcessResult caps =
        ctl({"request", "POST", "/caps", R"({"allowActions":true,"allowReboot":true})"});
    ASSERT_EQ(caps.status, 0) << caps.err << caps.out;
  }

  void TearDown() override {
    if (agent) (void)agent->stop();
    if (broker) {
      broker->sendSignal(SIGTERM);
      (void)broker->wait(10s);
    }
  }

  ProcessResult ctl(const std::vector<std::string>& args) { return session->run(args); }
  Json getJson(const std::string& path) { return session->request("GET", path); }

  Json lockupStatus() { return getJson("/watchdog").value("lockupStatus", Json::object()); }

  std::vector<std::string> eventKinds() {
    std::vector<std::string> kinds;
    for (const auto& e : session->events()) kinds.push_back(e.value("kind", ""));
    return kinds;
  }
  size_t countKind(const std::string& kind) {
    auto all = eventKinds();
    return static_cast<size_t>(std::count(all.begin(), all.end(), kind));
  }

  std::vector<Json> audited(const std::string& op, const std::string& target) {
    return testing::auditRecords(state, op, target.c_str());
  }

  // The lines the stand-ins recorded for `tool`.
  size_t recorded(const std::string& line) {
    if (!std::filesystem::exists(powerLog)) return 0;
    std::istringstream lines(readWholeFile(powerLog));
    size_t n = 0;
    for (std::string l; std::getline(lines, l);) n += l == line ? 1 : 0;
    return n;
  }

  void setGuard(const Json& guard) {
    Json p = {{"enabled", true},
              {"intervalSec", 10},
              {"minRebootSec", 3600},
              {"watches", Json::array()},
              {"lockup", guard}};
    ProcessResult r = ctl({"request", "POST", "/watchdog", encodeJson(p)});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
  }

  void expectOneRebootRecorded(const std::string& reason) {
    EXPECT_EQ(recorded("shutdown -r now"), 1u) << readWholeFile(powerLog);
    std::string reasonLine = readWholeFile(state + "/watchdog-reboot-reason");
    EXPECT_TRUE(std::regex_match(
        reasonLine,
        std::regex("[0-9T:Z-]+ Quorvane watchdog initiated reboot: " +
                   std::regex_replace(reason, std::regex(R"([().])"), R"(\$&)") + "\n")))
        << reasonLine;
    auto records = audited("watchdog_reboot", "lockup");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"], reason);
    EXPECT_EQ(records[0]["ok"], true);
    EXPECT_EQ(countKind("lockup_reboot"), 1u);
    EXPECT_NE(lockupStatus().value("lastReboot", "").find(reason), std::string::npos);
  }
};

// A private sshd (tests/services/sshd.sh) the test owns, stopped with it.
class Sshd {
 public:
  Sshd(std::string dir, bool v6 = false) : dir_(std::move(dir)) {
    std::vector<std::string> argv = {"/bin/bash", kScripts + "/sshd.sh", "start", dir_};
    if (v6) argv.push_back("v6");
    ProcessResult r = run(argv);
    out_ = r.out + r.err;
    port_ = announced(r.out, "port");
    pid_ = announced(r.out, "pid");
  }
  ~Sshd() { (void)run({"/bin/bash", kScripts + "/sshd.sh", "stop", dir_}); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return out_; }

 private:
  std::string dir_;
  std::string out_;
  int port_ = 0;
  pid_t pid_ = 0;
};

TEST_F(LockupAgent, SshdFixtureBannerAsTheGuardSeesIt) {
  if (!std::filesystem::exists("/usr/sbin/sshd")) QV_MISSING_PREREQUISITE("openssh-server is not installed");
  Sshd sshd(dir.file("sshd"));
  ASSERT_GT(sshd.port(), 0) << sshd.output();
  const watchdog::LockupProbeLimits quick{.sshConnect = 2s, .sshBanner = 2s};
  EXPECT_TRUE(watchdog::sshBannerOK(sshd.port(), quick));
  ASSERT_EQ(::kill(sshd.pid(), SIGSTOP), 0);
  EXPECT_FALSE(watchdog::sshBannerOK(sshd.port(), quick)) << "a stopped daemon greets no one";
  ASSERT_EQ(::kill(sshd.pid(), SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return watchdog::sshBannerOK(sshd.port(), quick); }, 10s));

  Sshd v6(dir.file("sshd6"), true);
  if (v6.port() > 0) {
    EXPECT_TRUE(watchdog::sshBannerOK(v6.port(), quick)) << "[::1] only";
  }
}

TEST_F(LockupAgent, StoppedSshdRebootsTheMachineOnce) {
  if (!std::filesystem::exists("/usr/sbin/sshd")) QV_MISSING_PREREQUISITE("openssh-server is not installed");
  Sshd sshd(dir.file("sshd"));
  ASSERT_GT(sshd.port(), 0) << sshd.output();
  startAgent();
  if (HasFatalFailure()) return;
  setGuard({{"ssh", true}, {"sshPort", sshd.port()}, {"failMinutes", 3}});
  ASSERT_TRUE(eventually([&] { return lockupStatus().value("sshArmed", false); }, 40s))
      << lockupStatus().dump();

  ASSERT_EQ(::kill(sshd.pid(), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return countKind("lockup_ssh_failing") == 1; }, 60s));
  EXPECT_FALSE(lockupStatus().value("sshFailingSince", "").empty());
  ASSERT_TRUE(eventually([&] { return recorded("shutdown -r now") > 0; }, kWindowWait))
      << ::testing::PrintToString(eventKinds());
  // The fresh stamp holds the cycles after it.
  ASSERT_TRUE(eventually([&] { return countKind("lockup_reboot_suppressed") == 1; }, 40s))
      << ::testing::PrintToString(eventKinds());
  std::this_thread::sleep_for(15s);
  expectOneRebootRecorded("lockup: sshd stopped answering for 3 min");

  ASSERT_EQ(::kill(sshd.pid(), SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return countKind("lockup_recovered") == 1; }, 60s))
      << ::testing::PrintToString(eventKinds());
}

// Two namespaces of the test's own joined by a veth pair: the agent's, whose
// default route goes to 10.231.0.1, and the gateway's, which holds that
// address and nothing else.
class NetnsPair {
 public:
  NetnsPair() {
    const std::string id = std::to_string(::getpid());
    agentNs_ = "qvlk" + id;
    gatewayNs_ = "qvlkgw" + id;
    const std::string a = "qvl" + id + "a", b = "qvl" + id + "b";
    const std::vector<std::vector<std::string>> steps = {
        {kIp, "netns", "add", agentNs_},
        {kIp, "netns", "add", gatewayNs_},
        {kIp, "-n", agentNs_, "link", "set", "lo", "up"},
        {kIp, "-n", agentNs_, "link", "add", a, "type", "veth", "peer", "name", b, "netns",
         gatewayNs_},
        {kIp, "-n", agentNs_, "addr", "add", "10.231.0.2/24", "dev", a},
        {kIp, "-n", agentNs_, "link", "set", a, "up"},
        {kIp, "-n", gatewayNs_, "addr", "add", std::string(kGateway) + "/24", "dev", b},
        {kIp, "-n", gatewayNs_, "link", "set", b, "up"},
        {kIp, "-n", agentNs_, "route", "add", "default", "via", kGateway},
    };
    for (const auto& step : steps) {
      ProcessResult r = run(step);
      if (r.status != 0) {
        error_ = step[3] + ": " + r.err;
        return;
      }
    }
    peerDevice_ = b;
  }
  ~NetnsPair() {
    (void)run({kIp, "netns", "del", agentNs_});
    (void)run({kIp, "netns", "del", gatewayNs_});
  }
  const std::string& error() const { return error_; }
  std::vector<std::string> launcher() const { return {kIp, "netns", "exec", agentNs_}; }
  ProcessResult dropGateway() {
    return run(
        {kIp, "-n", gatewayNs_, "addr", "del", std::string(kGateway) + "/24", "dev", peerDevice_});
  }

  static constexpr const char* kGateway = "10.231.0.1";

 private:
  std::string agentNs_, gatewayNs_, peerDevice_, error_;
};

TEST_F(LockupAgent, UnreachableGatewayRebootsOnceAfterTheSnooze) {
  if (!std::filesystem::exists(kIp)) QV_MISSING_PREREQUISITE("iproute2 is not installed");
  NetnsPair netns;
  if (!netns.error().empty()) QV_MISSING_PREREQUISITE("no network namespaces here: " << netns.error());
  launcher = netns.launcher();
  startAgent();
  if (HasFatalFailure()) return;
  setGuard({{"network", true},
            {"networkTargets", Json::array({NetnsPair::kGateway})},
            {"failMinutes", 3}});
  ASSERT_TRUE(eventually([&] { return lockupStatus().value("networkArmed", false); }, 60s))
      << lockupStatus().dump();
  EXPECT_EQ(lockupStatus().value("gateway", ""), NetnsPair::kGateway);

  // A snooze that outlasts the window: the reboot waits for its end.
  ProcessResult snooze = ctl({"request", "POST", "/action", R"({"op":"snooze_reboot","arg":"4"})"});
  ASSERT_EQ(snooze.status, 0) << snooze.err << snooze.out;
  ASSERT_EQ(netns.dropGateway().status, 0);
  ASSERT_TRUE(eventually([&] { return countKind("lockup_network_failing") == 1; }, 60s))
      << ::testing::PrintToString(eventKinds());
  Json pending = lockupStatus().value("rebootPending", Json::array());
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  EXPECT_EQ(pending[0]["source"], "lockup-network");
  EXPECT_EQ(pending[0]["dueAt"], lockupStatus().value("snoozedUntil", "?"));

  ASSERT_TRUE(eventually([&] { return countKind("lockup_reboot_snoozed") == 1; }, kWindowWait))
      << ::testing::PrintToString(eventKinds());
  EXPECT_EQ(recorded("shutdown -r now"), 0u) << "held by the snooze";
  ASSERT_TRUE(eventually([&] { return recorded("shutdown -r now") > 0; }, 150s))
      << ::testing::PrintToString(eventKinds());
  std::this_thread::sleep_for(15s);
  expectOneRebootRecorded(std::string("lockup: no network (gateway ") + NetnsPair::kGateway +
                          ") for 3 min");
}

}  // namespace
}  // namespace qv
