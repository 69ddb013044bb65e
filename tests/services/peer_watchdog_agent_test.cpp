// The peer watchdog and crash-loop detection end to end: the agent runs in a
// network namespace of this test's own. The dead neighbour is an address on
// the namespace's loopback whose pings are ignored
// (net.ipv4.icmp_echo_ignore_all=1 there), with one refused and one silent
// port (a full accept queue). Recording stand-ins for all four controller
// kinds listen on namespace addresses, Shelly and Tasmota on port 80. After
// the failure window each controller sees exactly one status, off and on;
// after a restart the receipts hold the next outage without a request. A
// journal written before start shows a crash loop. Waits out real windows
// (label slow-standalone) and shares nothing with other tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "json/json.h"
#include "support/agent_process.h"
#include "support/controller_session.h"
#include "support/journal_writer.h"
#include "support/power_stand_in.h"
#include "support/prerequisite.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResult;

const std::string kToken = "peer-e2e-token-0123456789abcdef01";
const std::string kHaToken = "ha-long-lived-token-e2e";
const std::string kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const std::string kIp = "/usr/sbin/ip";
const std::string kPeer = "10.77.0.5";
const char* kAddresses[] = {"10.77.0.5", "10.77.0.21", "10.77.0.22", "10.77.0.30", "10.77.0.31"};
constexpr uint16_t kRefusedPort = 2201;
constexpr uint16_t kSilentPort = 2202;
// The failure window (300 s) with rounds of four slow probes (ping 2 s, the silent port 2.5 s).
constexpr auto kOutageWait = 540s;

ProcessResult run(const std::vector<std::string>& argv) {
  return testing::runProcess(argv, {"PATH=" + kSystemPath}, 60s);
}

// A namespace with the addresses on its loopback and pings ignored.
class PeerNamespace {
 public:
  PeerNamespace() : name_("qvpeer" + std::to_string(::getpid())) {
    std::vector<std::vector<std::string>> steps = {
        {kIp, "netns", "add", name_},
        {kIp, "-n", name_, "link", "set", "lo", "up"},
        {kIp, "netns", "exec", name_, "sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"}};
    for (const char* address : kAddresses)
      steps.push_back({kIp, "-n", name_, "addr", "add", std::string(address) + "/32", "dev", "lo"});
    for (const auto& step : steps) {
      ProcessResult r = run(step);
      if (r.status != 0) {
        error_ = step[1] + " " + step[2] + ": " + r.err;
        return;
      }
    }
  }
  ~PeerNamespace() { (void)run({kIp, "netns", "del", name_}); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  std::vector<std::string> launcher() const { return {kIp, "netns", "exec", name_}; }

 private:
  std::string name_;
  std::string error_;
};

// Everything that listens inside the namespace: bound from a thread that
// entered it, served from their own threads.
struct NamespaceListeners {
  std::unique_ptr<testing::PowerStandIn> homeAssistant, shelly, tasmota, http;
  UniqueFd silent;
  std::vector<UniqueFd> fillers;
  std::string error;

  explicit NamespaceListeners(const std::string& ns) {
    std::thread inside([&] {
      if (error = testing::enterNetworkNamespace(ns); !error.empty()) return;
      homeAssistant = std::make_unique<testing::PowerStandIn>("10.77.0.30", 8123);
      shelly = std::make_unique<testing::PowerStandIn>("10.77.0.21", 80);
      tasmota = std::make_unique<testing::PowerStandIn>("10.77.0.22", 80);
      http = std::make_unique<testing::PowerStandIn>("10.77.0.31", 8080);
      for (auto* s : {&homeAssistant, &shelly, &tasmota, &http})
        if (!(*s)->error().empty()) error += (*s)->error();
      // The silent port: a queue of one, filled and never accepted.
      silent = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kSilentPort);
      ::inet_pton(AF_INET, kPeer.c_str(), &addr.sin_addr);
      if (::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(silent.get(), 0) != 0) {
        error += "silent port";
        return;
      }
      for (int i = 0; i < 4; ++i) {
        UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        (void)::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(std::move(c));
      }
      std::this_thread::sleep_for(200ms);
    });
    inside.join();
  }
};

Json policy() {
  auto target = [](const std::string& id, Json power) {
    return Json{{"id", id},
                {"name", "Neighbour " + id},
                {"host", kPeer},
                {"ports", {kRefusedPort, kSilentPort}},
                {"failureSec", 300},
                {"power", std::move(power)}};
  };
  return Json{{"enabled", true},
              {"intervalSec", 30},
              {"targets",
               {target("ha", {{"kind", "homeassistant"},
                              {"baseURL", "http://10.77.0.30:8123"},
                              {"entity", "switch.neighbour"},
                              {"token", kHaToken},
                              {"offSeconds", 2}}),
                target("shelly", {{"kind", "shelly"}, {"baseURL", "10.77.0.21"}, {"offSeconds", 2}}),
                target("tasmota", {{"kind", "tasmota"}, {"baseURL", "10.77.0.22"}, {"offSeconds", 2}}),
                target("http", {{"kind", "http"},
                                {"statusURL", "http://10.77.0.31:8080/state"},
                                {"offURL", "http://10.77.0.31:8080/relay?set=off"},
                                {"onURL", "http://10.77.0.31:8080/relay?set=on"},
                                {"offSeconds", 2}})}}};
}

std::vector<std::string> seen(const testing::PowerStandIn& standIn) {
  std::vector<std::string> out;
  for (const auto& r : standIn.requests()) out.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
  return out;
}

class PeerWatchdogAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!testing::journalWriterAvailable()) QV_MISSING_PREREQUISITE("systemd-journal-remote is not installed");
  }
  // `port` 0 picks one; a restart passes the first one, which the session has pinned.
  void startAgent(const std::vector<std::string>& launcher, uint16_t port = 0) {
    agent = std::make_unique<testing::AgentProcess>(testing::AgentSettings{
        .state = state,
        .token = kToken,
        .port = port,
        .env = {"QVWARDEN_INITCAPS=actions,reboot", "QVWARDEN_JOURNAL_DIR=" + dir.file("journal"),
                "QVWARDEN_SENTINEL_DIR=" + dir.file("companion")},
        .launcher = launcher});
    ASSERT_TRUE(agent->ready()) << agent->process().err();
    session = std::make_unique<testing::ControllerSession>(QV_CTL_BINARY, dir.file("ctl"),
                                                           agent->port(), launcher);
  }
  size_t countKind(const std::string& kind) {
    size_t n = 0;
    for (const auto& e : session->events()) n += e.value("kind", "") == kind ? 1 : 0;
    return n;
  }

  testing::TempDir dir;
  std::string state = dir.file("state");
  std::unique_ptr<testing::AgentProcess> agent;
  std::unique_ptr<testing::ControllerSession> session;
};

TEST_F(PeerWatchdogAgent, DeadNeighboursArePowerCycledOnceAndCrashLoopsShow) {
  PeerNamespace ns;
  if (!ns.error().empty()) QV_MISSING_PREREQUISITE("no network namespaces here: " << ns.error());
  NamespaceListeners listeners(ns.name());
  ASSERT_EQ(listeners.error, "");

  // Three failures of one service a minute ago, logged by systemd itself.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  std::vector<testing::JournalEntry> journal;
  for (int i = 0; i < 3; ++i) {
    journal.push_back({{{"MESSAGE_ID", "d9b373ed55a64feb8242e02dbe79a49c"},
                        {"MESSAGE", "flaky.service: Failed with result 'exit-code'."},
                        {"UNIT", "flaky.service"},
                        {"UNIT_RESULT", "exit-code"},
                        {"_PID", "1"},
                        {"_SYSTEMD_UNIT", "init.scope"}},
                       (now - 60 + i) * 1000000});
  }
  ASSERT_TRUE(testing::writeJournal(dir, journal));

  startAgent(ns.launcher());
  ASSERT_EQ(session->enrol(kToken), "");
  ProcessResult caps = session->run({"request", "POST", "/caps", R"({"allowActions":true,"allowReboot":true})"});
  ASSERT_EQ(caps.status, 0) << caps.err << caps.out;
  ProcessResult set = session->run({"request", "POST", "/peer-watchdog", encodeJson(policy())});
  ASSERT_EQ(set.status, 0) << set.err << set.out;
  EXPECT_EQ(set.out.find(kHaToken), std::string::npos) << "no answer shows the token";

  // The crash loop, from the journal written before start.
  ASSERT_TRUE(testing::eventually([&] { return countKind("watchdog_crashloop") == 1; }, 60s));
  Json loops = session->request("GET", "/watchdog")["lockupStatus"]["crashLoops"];
  ASSERT_EQ(loops.size(), 1u) << loops;
  EXPECT_EQ(loops[0]["key"], "systemd-service:flaky");
  EXPECT_EQ(loops[0]["restarts"], 3);
  EXPECT_EQ(session->request("GET", "/metrics")["crashLoopRestarts"], 3);

  // One status, off and on per controller, then nothing more.
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::auditRecords(state, "peer_power_cycle").size() == 4; }, kOutageWait, 5s))
      << encodeJson(session->events());
  std::this_thread::sleep_for(5s);  // the last "on" of the dwell
  EXPECT_EQ(seen(*listeners.homeAssistant),
            (std::vector<std::string>{"GET /api/states/switch.neighbour",
                                      "POST /api/services/switch/turn_off {\"entity_id\":\"switch.neighbour\"}",
                                      "POST /api/services/switch/turn_on {\"entity_id\":\"switch.neighbour\"}"}));
  for (const auto& r : listeners.homeAssistant->requests()) EXPECT_EQ(r.authorization, "Bearer " + kHaToken);
  EXPECT_EQ(seen(*listeners.shelly),
            (std::vector<std::string>{"GET /relay/0", "GET /relay/0?turn=off", "GET /relay/0?turn=on"}));
  EXPECT_EQ(seen(*listeners.tasmota),
            (std::vector<std::string>{"GET /cm?cmnd=Power1", "GET /cm?cmnd=Power1%20Off",
                                      "GET /cm?cmnd=Power1%20On"}));
  EXPECT_EQ(seen(*listeners.http), (std::vector<std::string>{"GET /state", "GET /relay?set=off",
                                                             "GET /relay?set=on"}));
  for (const auto& record : testing::auditRecords(state, "peer_power_cycle")) {
    EXPECT_EQ(record["ok"], true) << record;
  }
  EXPECT_EQ(countKind("peer_power_cycle"), 4u);
  Json receipts = *parseJson(testing::readWholeFile(state + "/peer-watchdog-cycles.json"));
  EXPECT_EQ(receipts.size(), 4u) << receipts;
  const std::string trail = testing::readWholeFile(state + "/actions.log");
  EXPECT_EQ(trail.find(kHaToken), std::string::npos) << "the audit trail never holds the token";

  // After a restart the receipts hold the next outage: reported, never switched.
  const uint16_t port = agent->port();
  ASSERT_TRUE(agent->stop().has_value());
  startAgent(ns.launcher(), port);
  ASSERT_TRUE(testing::eventually([&] { return countKind("peer_recovery_suppressed") == 4; }, kOutageWait, 5s))
      << encodeJson(session->events());
  EXPECT_EQ(listeners.homeAssistant->requests().size(), 3u);
  EXPECT_EQ(listeners.shelly->requests().size(), 3u);
  EXPECT_EQ(listeners.tasmota->requests().size(), 3u);
  EXPECT_EQ(listeners.http->requests().size(), 3u);
  EXPECT_EQ(testing::auditRecords(state, "peer_power_cycle").size(), 4u);
}

}  // namespace
}  // namespace qv
