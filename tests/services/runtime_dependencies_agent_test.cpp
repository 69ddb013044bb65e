// Runtime dependencies from live connections of real programs: nginx proxies
// to a Node.js upstream (a held request keeps the upstream connection in
// use), and a Node.js client holds connections to Redis over its Unix socket
// and to the MariaDB and PostgreSQL servers of the database fixture. Read by
// the collector directly, by a signed GET through the agent, and by the same
// agent under setpriv as an unprivileged user. Then an agent in a network
// namespace of the test's own whose lo also carries a 10.x address answers
// the two digest queries for it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/base64url.h"
#include "dependencies/runtime_classification.h"
#include "dependencies/runtime_dependencies.h"
#include "json/json.h"
#include "support/agent_process.h"
#include "support/controller_session.h"
#include "support/free_port.h"
#include "support/prerequisite.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::RunningProcess;
using testing::TempDir;

const std::string kScripts = QV_SERVICES_SCRIPTS;
const std::string kRunDir = QV_SERVICES_RUN_DIR;
const std::string kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const std::string kIp = "/usr/sbin/ip";
const std::string kNode = "/usr/bin/node";
// The uid and gid the setpriv launcher switches to; the per-test state directory is chowned to
// them so that agent can write its state.
constexpr unsigned kNobody = 65534;

// Runs a script under bash with only the system PATH and a 90-second limit, returning the result
// unchecked because callers either read a "skip:" answer or ignore failures while stopping.
ProcessResult script(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/bash"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::runProcess(argv, {"PATH=" + kSystemPath}, 90s);
}

// Records a non-zero exit as a test failure showing the program, its first argument and stderr,
// but still returns so later steps run.
ProcessResult sh(const std::vector<std::string>& argv) {
  ProcessResult r = testing::runProcess(argv, {"PATH=" + kSystemPath}, 60s);
  EXPECT_EQ(r.status, 0) << argv.front() << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
  return r;
}

// Takes the first digits after "field=", e.g. "port=8081 pid=42" with "port" gives 8081; an absent
// field gives 0.
int announced(const std::string& out, const std::string& field) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(field + "=([0-9]+)"))) return 0;
  return std::stoi(m[1]);
}

// A missing file reads as "", so an absent fixture port file becomes 0 through atoi.
std::string fileText(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "";
  return testing::readWholeFile(path);
}

// Renders each relationship as "dependent->dependency kind", the form of kExpected, so a whole
// answer compares as one vector with order included.
std::vector<std::string> pairs(const std::vector<dependencies::DependencyRelationship>& relationships) {
  std::vector<std::string> out;
  for (const auto& r : relationships) out.push_back(r.dependent + "->" + r.dependency + " " + r.kind);
  return out;
}

// A non-array, such as an answer without relationships, yields an empty list that fails the
// comparison instead of throwing.
std::vector<std::string> pairs(const Json& relationships) {
  std::vector<std::string> out;
  if (!relationships.is_array()) return out;
  for (const auto& r : relationships) {
    out.push_back(r.value("dependent", "") + "->" + r.value("dependency", "") + " " + r.value("kind", ""));
  }
  return out;
}

// Compared for exact equality, so both the collector and the agent must report these four, in this
// order, and nothing more.
const std::vector<std::string> kExpected = {
    "nginx->nodejs established-tcp",
    "nodejs->mysql established-tcp",
    "nodejs->postgresql established-tcp",
    "nodejs->redis established-unix",
};

// The programs, started once for the suite and stopped by pid at its end.
struct Programs {
  TempDir dir;
  // Non-empty when a prerequisite is absent; construction stops there with nothing started, and
  // every test skips with this text.
  std::string skip;
  // Kept open through nginx so nginx keeps a connection to the Node.js upstream while the tests
  // read connections.
  std::unique_ptr<RunningProcess> heldRequest;

  // Order matters: the upstream's announced port goes into the nginx config before nginx starts,
  // and Redis is started before the client that connects to its socket. The directory is opened to
  // 0755 so servers running as their own users can reach their subdirectories.
  Programs() {
    ::chmod(dir.path().c_str(), 0755);
    int mariadbPort = std::atoi(fileText(kRunDir + "/mariadb/port").c_str());
    int postgresPort = std::atoi(fileText(kRunDir + "/postgresql/port").c_str());
    // Either port read as 0 means the database fixture left no port file, and the suite skips.
    if (mariadbPort == 0 || postgresPort == 0) {
      skip = "the database fixture (service_mariadb_start, service_postgresql_start) is not running";
      return;
    }
    ProcessResult upstream = script({kScripts + "/nodejs.sh", "start", dir.file("upstream"), "upstream"});
    // A script without Node.js available prints a line starting "skip:", which becomes the skip
    // reason.
    if (upstream.out.starts_with("skip:")) {
      skip = upstream.out;
      return;
    }
    EXPECT_EQ(upstream.status, 0) << upstream.err;
    int upstreamPort = announced(upstream.out, "port");

    int proxyPort = testing::freePort();
    std::filesystem::create_directories(dir.file("nginx/sites"));
    // keepalive together with HTTP/1.1 and an empty Connection header lets nginx reuse upstream
    // connections instead of closing one per request.
    std::ofstream(dir.file("nginx/sites/upstream.conf"))
        << "upstream qv_node { server 127.0.0.1:" << upstreamPort << "; keepalive 4; }\n"
        << "server {\n  listen 127.0.0.1:" << proxyPort << ";\n"
        << "  location / { proxy_pass http://qv_node; proxy_http_version 1.1; proxy_set_header Connection \"\"; }\n"
        << "}\n";
    ProcessResult nginx = script({kScripts + "/nginx.sh", "start", dir.file("nginx")});
    EXPECT_EQ(nginx.status, 0) << nginx.err << nginx.out;
    ProcessResult redis = script({kScripts + "/redis.sh", "start", dir.file("redis")});
    EXPECT_EQ(redis.status, 0) << redis.err << redis.out;
    // Targets are "unix:PATH" or "tcp:HOST:PORT"; the socket path lies under the directory given
    // to redis.sh.
    ProcessResult client = script({kScripts + "/nodejs.sh", "start", dir.file("client"), "client",
                                   "unix:" + dir.file("redis/redis.sock"),
                                   "tcp:127.0.0.1:" + std::to_string(mariadbPort),
                                   "tcp:127.0.0.1:" + std::to_string(postgresPort)});
    EXPECT_EQ(client.status, 0) << client.err;
    // The hold of 110 seconds, with curl giving up at 120, outlasts the 60-second polls of the
    // tests, so the proxied connection stays established throughout.
    heldRequest = RunningProcess::start(
        {"/usr/bin/curl", "-s", "--max-time", "120", "http://127.0.0.1:" + std::to_string(proxyPort) + "/hold?ms=110000"},
        {"PATH=" + kSystemPath});
  }

  ~Programs() {
    // The held request is released first, before the servers it passes through are stopped.
    heldRequest.reset();
    for (const char* name : {"client", "upstream"}) (void)script({kScripts + "/nodejs.sh", "stop", dir.file(name)});
    (void)script({kScripts + "/nginx.sh", "stop", dir.file("nginx")});
    (void)script({kScripts + "/redis.sh", "stop", dir.file("redis")});
  }
};

class RuntimeDependenciesAgent : public ::testing::Test {
 protected:
  // Shared by every test of the suite; it stays null without root, and SetUp skips before reading
  // it.
  static inline Programs* programs = nullptr;

  static void SetUpTestSuite() {
    if (::geteuid() == 0) programs = new Programs();
  }
  static void TearDownTestSuite() {
    delete programs;
    programs = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the servers run as their own users; setpriv needs root";
    if (!programs->skip.empty()) QV_MISSING_PREREQUISITE(programs->skip);
  }
};

TEST_F(RuntimeDependenciesAgent, CollectorSeesTheRealPrograms) {
  dependencies::RuntimeDependencyCollector collector;
  dependencies::DependencyReceipt receipt;
  // Polls because connections appear only after the programs settle; on failure the last receipt's
  // pairs are printed.
  bool seen = testing::eventually(
      [&] {
        receipt = collector.collectRuntimeDependencyReceipt();
        return pairs(receipt.relationships) == kExpected;
      },
      60s, 500ms);
  EXPECT_TRUE(seen) << ::testing::PrintToString(pairs(receipt.relationships));
  // The flags are checked on the last receipt, the one that matched or the final one that did not.
  EXPECT_TRUE(receipt.available);
  EXPECT_TRUE(receipt.accessible);
  EXPECT_TRUE(receipt.complete);
}

TEST_F(RuntimeDependenciesAgent, SignedGetAnswersInPairTableOrder) {
  TempDir own;
  testing::AgentProcess agent({.state = own.file("state")});
  ASSERT_TRUE(agent.ready()) << agent.process().err();
  testing::ControllerSession ctl(QV_CTL_BINARY, own.file("ctl"), agent.port());
  ASSERT_EQ(ctl.enrol(std::string(testing::kAgentTestToken)), "");
  Json answer;
  // As root, the signed GET must give the same four pairs in the same order as the collector,
  // polled every 2 seconds for up to 60.
  bool seen = testing::eventually(
      [&] {
        answer = ctl.request("GET", "/dependencies?source=runtimeConnections");
        return pairs(answer["relationships"]) == kExpected;
      },
      60s, 2s);
  EXPECT_TRUE(seen) << answer.dump();
  EXPECT_EQ(answer["schema"], 1);
  EXPECT_EQ(answer["source"], "runtimeConnections");
  EXPECT_EQ(answer["available"], true);
  EXPECT_EQ(answer["accessible"], true);
  EXPECT_EQ(answer["complete"], true);
}

TEST_F(RuntimeDependenciesAgent, UnprivilegedAgentSaysItCannotSeeOwners) {
  // Placed under the suite directory, which is 0755, and owned by nobody at 0700 so only the
  // dropped agent uses it.
  const std::string state = programs->dir.file("state-nobody");
  std::filesystem::create_directory(state);
  ::chmod(state.c_str(), 0700);
  ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0);
  // setpriv switches to uid and gid 65534 and clears supplementary groups before the agent runs.
  testing::AgentProcess agent(
      {.state = state, .launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}});
  ASSERT_TRUE(agent.ready()) << agent.process().err();
  testing::ControllerSession ctl(QV_CTL_BINARY, programs->dir.file("ctl-nobody"), agent.port());
  ASSERT_EQ(ctl.enrol(std::string(testing::kAgentTestToken)), "");
  // Asked once with no polling: the agent is expected to answer with an empty list marked
  // inaccessible and incomplete.
  Json answer = ctl.request("GET", "/dependencies?source=runtimeConnections");
  EXPECT_EQ(answer["available"], true) << answer.dump();
  EXPECT_EQ(answer["accessible"], false);
  EXPECT_EQ(answer["complete"], false);
  EXPECT_EQ(answer["relationships"], Json::array());
  (void)agent.stop();
  // The agent is stopped first, so its stderr is complete before the notice is searched for.
  std::string err = agent.process().err();
  const std::string notice =
      "qvwarden: runtime dependencies need root, or CAP_DAC_READ_SEARCH and CAP_SYS_PTRACE, to see which process "
      "owns a connection";
  EXPECT_NE(err.find(notice), std::string::npos) << err;
}

// An agent in a network namespace of the test's own, whose lo carries
// 10.77.0.1 besides 127.0.0.1: a Redis on the wildcard address and a Node.js
// client connected to 10.77.0.1 inside it.
class RuntimeDependenciesNamespace : public ::testing::Test {
 protected:
  TempDir dir;
  // The pid in the name keeps concurrent test processes from sharing a namespace.
  std::string ns = "qvruntime" + std::to_string(::getpid());
  // Prefix that runs a command inside the namespace; it also serves as the launcher for the agent
  // and the controller.
  std::vector<std::string> inNs = {kIp, "netns", "exec", ns};
  std::unique_ptr<RunningProcess> redis;
  std::unique_ptr<RunningProcess> client;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!std::filesystem::exists(kNode) || !std::filesystem::exists("/usr/bin/redis-server")) {
      QV_MISSING_PREREQUISITE("nodejs and redis-server come from scripts/setup.sh");
    }
    sh({kIp, "netns", "add", ns});
    sh({kIp, "-n", ns, "link", "set", "lo", "up"});
    sh({kIp, "-n", ns, "addr", "add", "10.77.0.1/8", "dev", "lo"});
  }
  void TearDown() override {
    client.reset();
    redis.reset();
    // Deletion is skipped when SetUp never created the namespace, and the processes are released
    // before it.
    if (std::filesystem::exists("/run/netns/" + ns)) (void)testing::runProcess({kIp, "netns", "del", ns}, {});
  }

  // E.g. {"redis-cli","ping"} becomes {ip, netns, exec, ns, redis-cli, ping}.
  std::vector<std::string> inside(std::vector<std::string> argv) {
    argv.insert(argv.begin(), inNs.begin(), inNs.end());
    return argv;
  }
};

TEST_F(RuntimeDependenciesNamespace, DigestsCoverTheNamespaceAddressAndNotLoopback) {
  // The namespace has its own port space, so a fixed port cannot clash with the host.
  const int port = 6379;
  redis = RunningProcess::start(inside({"/usr/bin/redis-server", "--bind", "0.0.0.0", "--port", std::to_string(port),
                                        "--save", "", "--appendonly", "no", "--protected-mode", "no", "--dir", dir.path()}),
                                {"PATH=" + kSystemPath});
  ASSERT_TRUE(redis);
  ASSERT_TRUE(testing::eventually(
      [&] {
        return testing::runProcess(inside({"/usr/bin/redis-cli", "-h", "10.77.0.1", "-p", std::to_string(port), "ping"}),
                                   {"PATH=" + kSystemPath}, 5s)
                   .out.starts_with("PONG");
      },
      30s, 200ms));
  // The client holds one connection through each address to the same Redis, so the answers must
  // tell the two apart.
  client = RunningProcess::start(
      inside({kNode, kScripts + "/nodejs_client.js", "tcp:10.77.0.1:" + std::to_string(port),
              "tcp:127.0.0.1:" + std::to_string(port)}),
      {"PATH=" + kSystemPath});
  ASSERT_TRUE(client);

  testing::AgentProcess agent({.state = dir.file("state"), .launcher = inNs});
  ASSERT_TRUE(agent.ready()) << agent.process().err();
  testing::ControllerSession ctl(QV_CTL_BINARY, dir.file("ctl"), agent.port(), inNs);
  ASSERT_EQ(ctl.enrol(std::string(testing::kAgentTestToken)), "");

  // A fixed 32-byte key is sent base64url-encoded as the challenge, and the expected digests are
  // computed locally from the same key.
  std::string keyBytes(32, '\0');
  for (size_t i = 0; i < keyBytes.size(); ++i) keyBytes[i] = static_cast<char>(0xA0 + i);
  const std::string challenge = base64UrlEncode(keyBytes);
  dependencies::ChallengeKey key{};
  std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
  const std::string wanted = *dependencies::dependencyEndpointDigest(key, "10.77.0.1", port);
  const std::string loopback = *dependencies::dependencyEndpointDigest(key, "127.0.0.1", port);

  Json listeners = ctl.request("POST", "/dependencies",
                               Json{{"schema", 2}, {"source", "dependencyListeners"}, {"challenge", challenge}}.dump());
  EXPECT_EQ(listeners["challenge"], challenge) << listeners.dump();
  EXPECT_EQ(listeners["complete"], true) << listeners.dump();
  EXPECT_EQ(listeners["listeners"], (Json::array({Json{{"dependency", "redis"}, {"listenerDigests", {wanted}}}})))
      << listeners.dump();
  // Searching the whole dump rules out the loopback digest under any field.
  EXPECT_EQ(listeners.dump().find(loopback), std::string::npos);

  Json targets = Json::array({Json{{"id", "host-a-redis-000000001"}, {"dependency", "redis"},
                                   {"listenerDigests", {wanted}}},
                              Json{{"id", "host-a-redis-loopback-1"}, {"dependency", "redis"},
                                   {"listenerDigests", {loopback}}}});
  Json remote;
  bool seen = testing::eventually(
      [&] {
        remote = ctl.request("POST", "/dependencies",
                             Json{{"schema", 2}, {"source", "remoteConnections"}, {"challenge", challenge},
                                  {"targets", targets}}
                                 .dump());
        // Polled for exactly one relationship, every 2 seconds for up to 30.
        return remote["relationships"].size() == 1;
      },
      30s, 2s);
  EXPECT_TRUE(seen) << remote.dump();
  EXPECT_EQ(remote["complete"], true);
  // The target id ties the relationship to the wanted digest, with the remote kind.
  EXPECT_EQ(remote["relationships"],
            (Json::array({Json{{"dependent", "nodejs"}, {"dependency", "redis"}, {"target", "host-a-redis-000000001"},
                               {"kind", "established-remote-tcp"}}})));
}

}  // namespace
}  // namespace qv
