// Remote actions end to end: the agent and its root broker as two processes,
// a signed controller asking through qvwarden-ctl, and a real nginx of the
// test's own managed by an LSB init script in a private init directory
// (tests/services/init_dir.sh), told apart from any other nginx on the machine
// by its pid file. Reboots reach only a recording stand-in placed first on the
// broker's search path. The broker's read-only socket owner table is asked for
// directly and by an agent running as an unprivileged user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "actions/privilege_broker_client.h"
#include "base/unique_fd.h"
#include "core/clock.h"
#include "support/agent_process.h"
#include "support/broker_stand_in.h"
#include "support/controller_session.h"
#include "support/prerequisite.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::readWholeFile;
using testing::TempDir;

const std::string kToken = "broker-actions-token-0123456789abcdef";
const std::string kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const std::string kScripts = QV_SOURCE_DIR "/tests/services";

ProcessResult script(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/bash"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::runProcess(argv, {"PATH=" + kSystemPath}, 90s);
}

class BrokerActions : public ::testing::Test {
 protected:
  TempDir dir;
  std::string state = dir.file("state");
  std::unique_ptr<testing::BrokerWithStandIns> broker;
  std::string powerLog;
  std::unique_ptr<testing::AgentProcess> agent;
  // The test's own nginx (started only through the actions) and the init
  // directory whose "nginx" script drives it; the broker runs init scripts
  // only from a directory no one but root can change, all the way up.
  std::string nginxDir = dir.file("nginx");
  std::string initDir = dir.file("init");

  // The pid of the test's nginx master, 0 when it does not run.
  pid_t nginxMaster() {
    const std::string pidFile = nginxDir + "/nginx.pid";
    if (!std::filesystem::exists(pidFile)) return 0;
    pid_t pid = static_cast<pid_t>(std::atol(readWholeFile(pidFile).c_str()));
    return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the broker runs as root only";
    if (!std::filesystem::exists("/usr/sbin/nginx")) QV_MISSING_PREREQUISITE("nginx is not installed");
    ProcessResult init = script({kScripts + "/init_dir.sh", initDir, nginxDir, dir.file("redis")});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    broker = testing::BrokerWithStandIns::start(dir.file("broker"), {"QVWARDEN_INIT_DIR=" + initDir});
    ASSERT_TRUE(broker->ready()) << broker->error();
    powerLog = broker->logPath();

    agent = std::make_unique<testing::AgentProcess>(testing::AgentSettings{
        .state = state,
        .token = kToken,
        .env = {"QVWARDEN_INITCAPS=all", broker->socketVariable(), "QVWARDEN_INIT_DIR=" + initDir}});
    ASSERT_TRUE(agent->ready());
    ASSERT_EQ(ctl({"keygen"}).status, 0);
    ASSERT_EQ(ctl({"pin"}).status, 0);
    std::string tokenFile = dir.write("token", kToken + "\n");
    ProcessResult enrolled = ctl({"enroll", "--label", "ops", "--token-file", tokenFile});
    ASSERT_EQ(enrolled.status, 0) << enrolled.err << enrolled.out;
  }

  void TearDown() override {
    if (agent) (void)agent->stop();
    broker.reset();
    // Whatever happened, the test's nginx ends with it.
    (void)script({kScripts + "/nginx.sh", "stop", nginxDir});
    EXPECT_EQ(testing::endProcessesUnder({dir.path()}), 0u) << "a private server outlived the test";
  }

  ProcessResult ctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {QV_CTL_BINARY,
                                     "--dir",
                                     dir.file("ctl"),
                                     "--agent",
                                     "https://127.0.0.1:" + std::to_string(agent->port()),
                                     "--key",
                                     dir.file("ctl/controller.key")};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProcess(argv, testing::pathOnlyEnvironment(), 60s);
  }
  ProcessResult post(const std::string& path, const std::string& body) {
    return ctl({"request", "POST", path, body});
  }
  std::string action(const std::string& service, const std::string& verb) {
    return post("/action",
                R"({"op":"service_action","service":")" + service + R"(","arg":")" + verb + R"("})")
        .out;
  }
  std::string auditLog() {
    return std::filesystem::exists(state + "/actions.log") ? readWholeFile(state + "/actions.log")
                                                           : "";
  }
};

TEST_F(BrokerActions, ServiceActionRestartsTheRealNginxWithinThePolicy) {
  // Actions are off until a controller turns them on.
  EXPECT_EQ(action("nginx", "start"),
            "{\"schema\":1,\"op\":\"service_action\",\"ok\":false,\"output\":\"actions are "
            "disabled \xE2\x80\x94 "
            "enable Allow actions first\"}\n");
  EXPECT_EQ(nginxMaster(), 0);

  ProcessResult caps = post("/caps", R"({"allowActions":true})");
  ASSERT_EQ(caps.status, 0) << caps.err << caps.out;
  EXPECT_EQ(
      caps.out,
      "{\"schema\":1,\"allowActions\":true,\"allowReboot\":false,\"allowUpdate\":false,"
      "\"capabilityCeiling\":{\"allowActions\":true,\"allowReboot\":true,\"allowUpdate\":true}}\n");

  EXPECT_EQ(action("nginx", "start"),
            "{\"schema\":1,\"op\":\"service_action\",\"ok\":true,\"output\":\"Started nginx.\"}\n");
  pid_t first = nginxMaster();
  ASSERT_NE(first, 0);

  EXPECT_EQ(action("Nginx ", "restart"),
            "{\"schema\":1,\"op\":\"service_action\",\"ok\":true,\"output\":\"Restarted nginx.\"}\n");
  pid_t second = nginxMaster();
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(action("nginx", "start"),
            "{\"schema\":1,\"op\":\"service_action\",\"ok\":false,\"output\":\"the managed service "
            "is already "
            "running\"}\n");

  // Refused before the broker is asked: nothing restarts.
  EXPECT_EQ(action("anydesk", "restart"),
            "{\"schema\":1,\"op\":\"service_action\",\"ok\":false,\"output\":\"service is not in "
            "Quorvane's "
            "managed application catalog\"}\n");
  ASSERT_EQ(post("/caps", "{}").status, 0);
  EXPECT_EQ(action("nginx", "restart"),
            "{\"schema\":1,\"op\":\"service_action\",\"ok\":false,\"output\":\"actions are "
            "disabled \xE2\x80\x94 "
            "enable Allow actions first\"}\n");
  EXPECT_EQ(nginxMaster(), second);

  std::string log = auditLog();
  EXPECT_NE(
      log.find(
          R"("ok":true,"op":"service_action","result":"Restarted nginx.","target":"Nginx  restart")"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(R"("ok":true,"op":"caps","result":"actions=true reboot=false update=false")"),
            std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(powerLog)) << "no power program may run";
}

TEST_F(BrokerActions, RebootGoesThroughTheBrokerToTheStandIn) {
  EXPECT_EQ(post("/action", R"({"op":"reboot"})").out,
            "{\"schema\":1,\"op\":\"reboot\",\"ok\":false,\"output\":\"reboot is disabled "
            "\xE2\x80\x94 enable Allow "
            "actions + Allow reboot\"}\n");
  ASSERT_EQ(post("/caps", R"({"allowActions":true,"allowReboot":true})").status, 0);
  ASSERT_TRUE(std::filesystem::exists(broker->standInDir() + "/shutdown"));
  EXPECT_EQ(post("/action", R"({"op":"reboot"})").out,
            "{\"schema\":1,\"op\":\"reboot\",\"ok\":true,\"output\":\"reboot scheduled\"}\n");
  // The broker answers first and runs the restart five seconds later. The
  // stand-in's shell creates the log before its echo writes the line.
  for (int i = 0; i < 200 && readWholeFile(powerLog).empty(); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(powerLog));
  EXPECT_EQ(readWholeFile(powerLog), "shutdown -r now\n");
  EXPECT_NE(auditLog().find(R"("ok":true,"op":"reboot","result":"reboot scheduled","target":"")"),
            std::string::npos);
}

TEST(BrokerServiceMode, RefusesOutsideTheServiceManager) {
  TempDir dir;
  // No INVOCATION_ID: a console start, which must not even create the socket.
  ProcessResult r = testing::runProcess({QV_AGENT_BINARY, "--broker-service"},
                                        {"PATH=" + kSystemPath, "QVWARDEN_BROKER_SOCKET=" + dir.file("b/broker.sock")},
                                        10s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qvwarden: the privilege broker may only run under the system service manager\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("b")));
}

// The read-only table of the real broker process, over its socket: the
// listener this test holds shows up with our pid and executable name.
TEST(BrokerSocketOwners, RealBrokerNamesTheHolderOfOurSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "the broker runs as root only";
  TempDir dir;
  auto broker = testing::BrokerWithStandIns::start(dir.file("broker"));
  ASSERT_TRUE(broker->ready()) << broker->error();
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(listener.get(), &st), 0);

  SystemClock clock;
  broker::SocketBrokerClient client(clock, {.socketPath = broker->socketPath()});
  auto table = broker::requestSocketOwners(client);
  ASSERT_TRUE(table.has_value());
  EXPECT_TRUE(table->complete);
  auto row = std::find_if(table->rows.begin(), table->rows.end(),
                          [&](const auto& r) { return r.inode == st.st_ino; });
  ASSERT_NE(row, table->rows.end());
  EXPECT_EQ(row->pid, ::getpid());
  ASSERT_FALSE(row->names.empty());
  EXPECT_EQ(row->names.front(),
            std::filesystem::read_symlink("/proc/self/exe").filename().string());
  EXPECT_TRUE(broker->recorded().empty()) << "a read runs no program";
}

// An agent under an unprivileged user cannot read other users' fd links:
// through the broker it still sees who owns each connection, without one it
// says "not accessible".
TEST(BrokerSocketOwners, UnprivilegedAgentAsksTheBroker) {
  if (::geteuid() != 0) GTEST_SKIP() << "the broker runs as root only";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto broker =
      testing::BrokerWithStandIns::start(dir.file("broker"), {"QVWARDEN_BROKER_PEER_USER=nobody"});
  ASSERT_TRUE(broker->ready()) << broker->error();
  ::chmod(dir.file("broker").c_str(), 0755);
  // The socket's group (the `qvwarden` user's where it exists) lets the agent in.
  struct stat socketDir {};
  ASSERT_EQ(::stat(dir.file("broker/socket").c_str(), &socketDir), 0);
  struct Case {
    const char* what;
    std::string socketVariable;
    bool wantAccessible;
  };
  const Case cases[] = {
      {"with-broker", broker->socketVariable(), true},
      {"no-broker", "QVWARDEN_BROKER_SOCKET=" + dir.file("absent/broker.sock"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string state = dir.file(std::string("state-") + c.what);
    std::filesystem::create_directory(state);
    ::chmod(state.c_str(), 0700);
    ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
    testing::AgentProcess agent(
        {.state = state,
         .env = {c.socketVariable},
         .launcher = {"/usr/bin/setpriv", "--reuid=65534",
                      "--regid=" + std::to_string(socketDir.st_gid), "--clear-groups"}});
    ASSERT_TRUE(agent.ready()) << agent.process().err();
    testing::ControllerSession ctl(QV_CTL_BINARY, dir.file(std::string("ctl-") + c.what),
                                   agent.port());
    ASSERT_EQ(ctl.enrol(std::string(testing::kAgentTestToken)), "");
    Json receipt = ctl.request("GET", "/dependencies?source=runtimeConnections");
    EXPECT_EQ(receipt["available"], true);
    EXPECT_EQ(receipt["accessible"], c.wantAccessible) << receipt.dump();
    EXPECT_EQ(receipt["complete"], c.wantAccessible) << receipt.dump();
  }
}

}  // namespace
}  // namespace qv
