// The collector over a fixture /proc tree (socket tables, comm names and
// "socket:[inode]" links) and, for the privilege rule, over the real /proc
// as an unprivileged user.

#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "core/log.h"
#include "dependencies/runtime_dependencies.h"
#include "support/temp_dir.h"

namespace qv::dependencies {
namespace {

using qv::testing::TempDir;

// Header line of a /proc/net/tcp table; each fixture table begins with it, ahead of the rows.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Builds one row in the kernel's layout: slot n, local and remote as hex address:port, a two-digit
// state ("0A" listen, "01" established), fixed queue, timer and uid columns, then the socket inode
// that fd links point at. For example tcpRow(0, "00000000:0CEA", "00000000:0000", "0A", 11) is the
// mariadbd listener on inode 11.
std::string tcpRow(int n, const char* local, const char* remote, const char* state, int inode) {
  return "   " + std::to_string(n) + ": " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) + " 1 0 20 0 0 10 -1\n";
}

// Fakes /proc/<pid>: a comm file with a trailing newline, an fd folder, an optional exe symlink,
// and one symlink per (fd, inode) pair whose target text is "socket:[inode]". The links dangle,
// which create_symlink allows; only their text carries the inode.
void addProcess(const TempDir& root, int pid, const std::string& comm, std::vector<std::pair<int, uint64_t>> fds,
                const std::string& exe = "") {
  std::string dir = std::to_string(pid);
  root.write(dir + "/comm", comm + "\n", 0644);
  // Made before the loop so the fd symlinks have a parent folder.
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
  // Temporary folder standing in for /proc; options.procRoot points the collector at it.
  TempDir root;
  RuntimeDependencyOptions options;
  Fixture() {
    root.write("net/tcp",
               std::string(kHeader) + tcpRow(0, "00000000:0CEA", "00000000:0000", "0A", 11) +
                   tcpRow(1, "0100007F:CB20", "0100007F:0CEA", "01", 12) +
                   tcpRow(2, "0100007F:CB21", "090200C0:1538", "01", 14) +
                   tcpRow(3, "0100007F:CB22", "0100007F:0CEA", "01", 13),
               0644);
    // Pid 200 holds 12 and 14, and pid 201 shares 12, so that row gets two process names. Node's
    // fd 7 points at inode 99, which appears in no table.
    addProcess(root, 100, "mariadbd", {{3, 11}}, "/usr/sbin/mariadbd");
    addProcess(root, 200, "php-fpm8.2", {{4, 12}, {5, 14}});
    addProcess(root, 201, "php-fpm8.2", {{4, 12}});
    // The exe link's basename differs from the comm; in the first test the dependency is still
    // reported as "redis".
    addProcess(root, 300, "redis-server", {{5, 21}}, "/usr/bin/redis-check-rdb");
    addProcess(root, 400, "node", {{6, 22}, {7, 99}});
    options.procRoot = root.path();
    // Unix sockets come from this callback instead of the kernel. Inode 21 is the listening redis
    // socket, and 22 is node's unnamed end with peer 23. 23 is the accepted end bound to the redis
    // path, held by no process in the tree.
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

// Challenge handed to the digest queries; dependencyChallengeBytes turns it into the key for the
// expected digests.
const std::string kChallenge = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(RuntimeCollectorTest, FixtureTreeGivesTcpAndUnixRelationships) {
  Fixture f;
  // Set only if the collector calls the broker; a walk that can read every fd link must not need
  // it.
  bool brokerAsked = false;
  f.options.brokerSocketOwners = [&] {
    brokerAsked = true;
    return std::optional<platform::SocketOwnerTable>();
  };
  RuntimeDependencyCollector collector(f.options);
  // Raw rows after joining socket inodes to fd owners, before any mapping to dependency names.
  auto snapshot = collector.runtimeDependencySocketRows();
  ASSERT_EQ(snapshot.tcpRows.size(), 3u);  // the row nobody holds is skipped
  // Row 1 is inode 12: both workers hold it, so the comm appears once per pid.
  EXPECT_EQ(snapshot.tcpRows[1].processes, (std::vector<std::string>{"php-fpm8.2", "php-fpm8.2"}));
  EXPECT_EQ(snapshot.tcpRows[0].processes, std::vector<std::string>{"mariadbd"});
  ASSERT_EQ(snapshot.unixRows.size(), 2u);  // the accepted end belongs to nobody here
  EXPECT_EQ(snapshot.unixRows[0].processes, std::vector<std::string>{"redis-server"});
  // Node's end (22) has no path of its own; its remote key comes from its peer 23, the redis path.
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
  EXPECT_FALSE(brokerAsked) << "the broker is only for an agent that cannot read the fd links";
}

TEST(RuntimeCollectorTest, DigestQueriesOverTheFixture) {
  Fixture f;
  RuntimeDependencyCollector collector(f.options);
  // The same key the collector derives from kChallenge, so expected digests are computed outside
  // it.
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

  // A challenge that does not give a key leaves the answer incomplete and empty instead of
  // failing.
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
  // Each case damages one input of a fresh fixture and gives the expected available and accessible
  // flags; complete must be false in every case.
  struct Case {
    const char* what;
    std::function<void(Fixture&)> change;
    bool available, accessible;
  };
  // Only removing net/tcp leaves no TCP table, since the fixture has no tcp6, so that case alone
  // is unavailable. A failed Unix table and a walk budget already spent keep both flags true but
  // still lose completeness.
  std::vector<Case> cases = {
      {"no tcp files", [](Fixture& f) { std::filesystem::remove(f.root.file("net/tcp")); }, false, false},
      {"20,001 rows",
       [](Fixture& f) {
         std::string text = kHeader;
         // The rows reuse inode 12 and are otherwise well formed, so only their count can make the
         // table incomplete.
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
    // With no targets, the remote query must still report incompleteness when the shared tables
    // are incomplete.
    auto remote = collector.collectRemoteConnectionDependencyReceipt(kChallenge, {});
    EXPECT_FALSE(remote.complete) << c.what;
  }
}

// Without CAP_DAC_READ_SEARCH another user's fd folder is refused: the answers
// say so instead of "no dependencies", and the notice is written once.
TEST(RuntimeCollectorTest, UnprivilegedAgentAnswersNotAccessible) {
  // The uid change cannot be undone, so it runs in a forked child and reports back through the
  // exit status.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The gid is dropped first because a process whose uid is already 65534 may not change its
    // gid. Exit code 10 marks a failed drop and fails the parent's check.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    CapturingLogSink sink;
    // Default options: the real /proc, where other users' fd folders are refused to uid 65534.
    RuntimeDependencyCollector collector;
    auto receipt = collector.collectRuntimeDependencyReceipt();
    auto listeners = collector.collectDependencyListenerDigestReceipt(kChallenge);
    int bad = 0;
    // Each failed expectation sets its own bit, so the status shows which part went wrong; for
    // example, 5 means the receipt and the notice.
    if (!receipt.available || receipt.accessible || receipt.complete || !receipt.relationships.empty()) bad |= 1;
    if (!listeners.available || listeners.accessible || listeners.complete || !listeners.listeners.empty()) bad |= 2;
    auto texts = sink.texts();
    // Exactly one notice across both queries.
    if (texts != std::vector<std::string>{"qvwarden: runtime dependencies need root, or CAP_DAC_READ_SEARCH and "
                                          "CAP_SYS_PTRACE, to see which process owns a connection"}) {
      bad |= 4;
    }
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal fails here rather than as a nonzero exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs `work` in a child as `nobody` and returns what it wrote back.
std::string asNobody(const std::function<std::string()>& work) {
  // out[0] is the read end, out[1] the write end.
  int out[2];
  if (::pipe(out) != 0) return "<no pipe>";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // If either drop fails, work is not run and the marker text becomes the answer, so the
    // caller's comparison fails visibly.
    std::string text = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? work() : "<setuid failed>";
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reads until end of file, which arrives once the child has exited. The parent's write end must
  // be closed first, or the loop would never see it.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  // Empty if fork failed, since no child wrote anything.
  return text;
}

std::string summary(const DependencyReceipt& receipt) {
  // Flattens a receipt to one comparable line, e.g. "accessible, complete; nodejs>redis
  // established-unix".
  std::string text = std::string(receipt.accessible ? "accessible" : "not accessible") +
                     (receipt.complete ? ", complete" : ", incomplete");
  for (const auto& r : receipt.relationships)
    text += "; " + r.dependent + ">" + r.dependency + " " + r.kind;
  return text;
}

// The fixture's fd folders refused to `nobody`, as other users' are to an
// unprivileged agent: the broker's table stands in for the walk, its names
// for ours (it reads the exe links), and without it the answer stays "not
// accessible" with the one notice.
TEST(RuntimeCollectorTest, RefusedWalkFallsBackToTheBrokersTable) {
  using Table = std::optional<platform::SocketOwnerTable>;
  // Rows are (inode, pid, names). Inode 13 is held by pid 200 here even though no fd link in the
  // tree names it, and inode 77 belongs to no table row.
  const platform::SocketOwnerTable full{true,
                                        true,
                                        {{11, 100, {"mariadbd"}},
                                         {12, 200, {"php-fpm8.2"}},
                                         {12, 201, {"php-fpm8.2"}},
                                         {13, 200, {"php-fpm8.2"}},
                                         {21, 300, {"redis-check-rdb", "redis-server"}},
                                         {22, 400, {"node"}},
                                         {77, 500, {"sshd"}}}};  // a socket we do not look at
  platform::SocketOwnerTable renamed = full;
  // With the name changed, the 3306 listener is no longer recognised as mysql, so php-fpm's
  // relationship drops out of the expected answer.
  renamed.rows[0].names = {"backup-agent"};  // the broker's name wins over our comm "mariadbd"
  platform::SocketOwnerTable partial = full;
  partial.complete = false;
  const std::string notice =
      "qvwarden: runtime dependencies need root, or CAP_DAC_READ_SEARCH and CAP_SYS_PTRACE, to see "
      "which process "
      "owns a connection";
  struct Case {
    const char* what;
    Table answer;
    std::string want;
    std::string wantNotices;
  };
  const Case cases[] = {
      {"the broker's table", full,
       "accessible, complete; nodejs>redis established-unix; php-fpm>mysql established-tcp", ""},
      {"the broker's names", renamed, "accessible, complete; nodejs>redis established-unix", ""},
      {"an incomplete table", partial, "accessible, incomplete", ""},
      {"no answer from the broker", std::nullopt, "not accessible, incomplete", notice + "|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ::chmod(f.root.path().c_str(), 0755);
    for (const char* pid : {"100", "200", "201", "300", "400"})
      ::chmod(f.root.file(std::string(pid) + "/fd").c_str(), 0700);
    // The table is copied into the callback, which the child reads after fork.
    f.options.brokerSocketOwners = [answer = c.answer] { return answer; };
    // f is captured by reference; the child works on its own forked copy.
    std::string got = asNobody([&] {
      CapturingLogSink sink;
      RuntimeDependencyCollector collector(f.options);
      std::string text = summary(collector.collectRuntimeDependencyReceipt());
      (void)collector.collectRuntimeDependencyReceipt();
      std::string notices;
      for (const auto& t : sink.texts()) notices += t + "|";
      return text + "\n" + notices;
    });
    // Each notice ends in "|", so an empty notices part means none was logged.
    EXPECT_EQ(got, c.want + "\n" + c.wantNotices);
  }
}

}  // namespace
}  // namespace qv::dependencies
