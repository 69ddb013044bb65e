// The collector over a fixture /proc tree (socket tables, comm names and
// "socket:[inode]" links) and, for the privilege rule, over the real /proc
// as an unprivileged user.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/log.h"
#include "dependencies/runtime_dependencies.h"
#include "support/temp_dir.h"

namespace qv::dependencies {
namespace {

using qv::testing::TempDir;

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string tcpRow(int n, const char* local, const char* remote, const char* state, int inode) {
  return "   " + std::to_string(n) + ": " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) + " 1 0 20 0 0 10 -1\n";
}

void addProcess(const TempDir& root, int pid, const std::string& comm, std::vector<std::pair<int, uint64_t>> fds,
                const std::string& exe = "") {
  std::string dir = std::to_string(pid);
  root.write(dir + "/comm", comm + "\n");
  std::filesystem::create_directories(root.file(dir + "/fd"));
  if (!exe.empty()) std::filesystem::create_symlink(exe, root.file(dir + "/exe"));
  for (auto [fd, inode] : fds) {
    std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]",
                                    root.file(dir + "/fd/" + std::to_string(fd)));
  }
}

// mariadbd listens on 0.0.0.0:3306 (0CEA); two php-fpm workers share a
// connection to it; php-fpm also talks to 192.0.2.9:5432 (1538); a row no
// process holds; redis and node over a Unix socket.
struct Fixture {
  TempDir root;
  RuntimeDependencyOptions options;
  Fixture() {
    root.write("net/tcp", std::string(kHeader) + tcpRow(0, "00000000:0CEA", "00000000:0000", "0A", 11) +
                              tcpRow(1, "0100007F:CB20", "0100007F:0CEA", "01", 12) +
                              tcpRow(2, "0100007F:CB21", "090200C0:1538", "01", 14) +
                              tcpRow(3, "0100007F:CB22", "0100007F:0CEA", "01", 13));
    addProcess(root, 100, "mariadbd", {{3, 11}}, "/usr/sbin/mariadbd");
    addProcess(root, 200, "php-fpm8.2", {{4, 12}, {5, 14}});
    addProcess(root, 201, "php-fpm8.2", {{4, 12}});
    addProcess(root, 300, "redis-server", {{5, 21}}, "/usr/bin/redis-check-rdb");
    addProcess(root, 400, "node", {{6, 22}, {7, 99}});
    options.procRoot = root.path();
    options.unixSockets = [] {
      platform::UnixSocketTable table;
      table.available = true;
      table.rows = {{platform::SocketState::kListen, 21, "/run/redis/redis.sock", 0},
                    {platform::SocketState::kEstablished, 22, "", 23},
                    {platform::SocketState::kEstablished, 23, "/run/redis/redis.sock", 22}};
      return table;
    };
    options.interfaceAddresses = [] { return std::optional<std::vector<std::string>>({"10.0.0.5", "127.0.0.1"}); };
  }
};

const std::string kChallenge = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(RuntimeCollectorTest, FixtureTreeGivesTcpAndUnixRelationships) {
  Fixture f;
  RuntimeDependencyCollector collector(f.options);
  auto snapshot = collector.runtimeDependencySocketRows();
  ASSERT_EQ(snapshot.tcpRows.size(), 3u);  // the row nobody holds is skipped
  EXPECT_EQ(snapshot.tcpRows[1].processes, (std::vector<std::string>{"php-fpm8.2", "php-fpm8.2"}));
  EXPECT_EQ(snapshot.tcpRows[0].processes, std::vector<std::string>{"mariadbd"});
  ASSERT_EQ(snapshot.unixRows.size(), 2u);  // the accepted end belongs to nobody here
  EXPECT_EQ(snapshot.unixRows[0].processes, std::vector<std::string>{"redis-server"});
  EXPECT_EQ(snapshot.unixRows[1].remoteKeys, std::vector<std::string>{"/run/redis/redis.sock"});

  DependencyReceipt receipt = collector.collectRuntimeDependencyReceipt();
  EXPECT_EQ(receipt.schema, 1);
  EXPECT_EQ(receipt.source, "runtimeConnections");
  EXPECT_TRUE(receipt.available);
  EXPECT_TRUE(receipt.accessible);
  EXPECT_TRUE(receipt.complete);
  ASSERT_EQ(receipt.relationships.size(), 2u);
  EXPECT_EQ(receipt.relationships[0].dependent, "nodejs");
  EXPECT_EQ(receipt.relationships[0].dependency, "redis");
  EXPECT_EQ(receipt.relationships[0].kind, "established-unix");
  EXPECT_EQ(receipt.relationships[1].dependent, "php-fpm");
  EXPECT_EQ(receipt.relationships[1].dependency, "mysql");
  EXPECT_EQ(receipt.relationships[1].kind, "established-tcp");
}

TEST(RuntimeCollectorTest, DigestQueriesOverTheFixture) {
  Fixture f;
  RuntimeDependencyCollector collector(f.options);
  auto key = *dependencyChallengeBytes(kChallenge);
  auto listeners = collector.collectDependencyListenerDigestReceipt(kChallenge);
  EXPECT_EQ(listeners.challenge, kChallenge);
  EXPECT_TRUE(listeners.complete);
  ASSERT_EQ(listeners.listeners.size(), 1u);
  EXPECT_EQ(listeners.listeners[0].dependency, "mysql");
  EXPECT_EQ(listeners.listeners[0].listenerDigests,
            std::vector<std::string>{*dependencyEndpointDigest(key, "10.0.0.5", 3306)});

  std::vector<RemoteConnectionDependencyTarget> targets = {
      {"host-b-postgres-000001", "postgresql", {*dependencyEndpointDigest(key, "192.0.2.9", 5432)}}};
  auto remote = collector.collectRemoteConnectionDependencyReceipt(kChallenge, targets);
  EXPECT_TRUE(remote.complete);
  ASSERT_EQ(remote.relationships.size(), 1u);
  EXPECT_EQ(remote.relationships[0].dependent, "php-fpm");
  EXPECT_EQ(remote.relationships[0].target, "host-b-postgres-000001");

  auto badKey = collector.collectDependencyListenerDigestReceipt("short");
  EXPECT_FALSE(badKey.complete);
  EXPECT_TRUE(badKey.listeners.empty());
}

// mariadbd on 0.0.0.0:3306 and a postgres on 10.0.0.5:3306 (reuse across
// namespaces of one host) give one digest under two names: no listener list.
TEST(RuntimeCollectorTest, ADigestUnderTwoNamesEmptiesTheListenerAnswer) {
  Fixture f;
  f.root.write("net/tcp6", std::string(kHeader) + tcpRow(0, "0000000000000000FFFF00000500000A:0CEA", "00000000000000000000000000000000:0000", "0A", 31));
  addProcess(f.root, 500, "postgres", {{3, 31}});
  RuntimeDependencyCollector collector(f.options);
  auto listeners = collector.collectDependencyListenerDigestReceipt(kChallenge);
  EXPECT_TRUE(listeners.available);
  EXPECT_TRUE(listeners.accessible);
  EXPECT_FALSE(listeners.complete);
  EXPECT_TRUE(listeners.listeners.empty());
}

TEST(RuntimeCollectorTest, IncompleteTablesGiveNoRelationships) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> change;
    bool available, accessible;
  };
  std::vector<Case> cases = {
      {"no tcp files", [](Fixture& f) { std::filesystem::remove(f.root.file("net/tcp")); }, false, false},
      {"20,001 rows",
       [](Fixture& f) {
         std::string text = kHeader;
         for (int i = 0; i < 20001; ++i) text += tcpRow(i, "0100007F:CB20", "0100007F:0CEA", "01", 12);
         f.root.write("net/tcp6", text);
       },
       true, true},
      {"sock_diag failed", [](Fixture& f) { f.options.unixSockets = [] { return platform::UnixSocketTable{true, false, {}}; }; },
       true, true},
      {"the walk out of time", [](Fixture& f) { f.options.walkBudget = std::chrono::milliseconds(-1); }, true, true},
  };
  for (auto& c : cases) {
    Fixture f;
    c.change(f);
    RuntimeDependencyCollector collector(f.options);
    auto receipt = collector.collectRuntimeDependencyReceipt();
    EXPECT_EQ(receipt.available, c.available) << c.what;
    EXPECT_EQ(receipt.accessible, c.accessible) << c.what;
    EXPECT_FALSE(receipt.complete) << c.what;
    EXPECT_TRUE(receipt.relationships.empty()) << c.what;
    auto remote = collector.collectRemoteConnectionDependencyReceipt(kChallenge, {});
    EXPECT_FALSE(remote.complete) << c.what;
  }
}

// Without CAP_DAC_READ_SEARCH another user's fd folder is refused: the answers
// say so instead of "no dependencies", and the notice is written once.
TEST(RuntimeCollectorTest, UnprivilegedAgentAnswersNotAccessible) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    CapturingLogSink sink;
    RuntimeDependencyCollector collector;
    auto receipt = collector.collectRuntimeDependencyReceipt();
    auto listeners = collector.collectDependencyListenerDigestReceipt(kChallenge);
    int bad = 0;
    if (!receipt.available || receipt.accessible || receipt.complete || !receipt.relationships.empty()) bad |= 1;
    if (!listeners.available || listeners.accessible || listeners.complete || !listeners.listeners.empty()) bad |= 2;
    auto texts = sink.texts();
    if (texts != std::vector<std::string>{"qvwarden: runtime dependencies need root, or CAP_DAC_READ_SEARCH and "
                                          "CAP_SYS_PTRACE, to see which process owns a connection"}) {
      bad |= 4;
    }
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qv::dependencies
