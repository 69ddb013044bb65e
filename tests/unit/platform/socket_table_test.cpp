/*
 * Tests socket tables read from procfs text, from sock_diag netlink replies and from per-process
 * fd folders, and the owner table built from them. TCP rows come from net/tcp and net/tcp6 under a
 * proc root, filtered to listen and established states and capped at a row limit. Unix rows come
 * from a netlink dump, and unixPeerPath resolves a row's peer through an inode-to-index map the
 * caller builds. The owner readers walk fd symlinks, match socket:[inode] targets against table
 * inodes, and report accessible and complete flags rather than failing. Fixtures are captured
 * files under the source tree plus temporary trees made by rows, tcpRow and addProcess.
 */
#include "platform/socket_table.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/unique_fd.h"
#include "support/temp_dir.h"

namespace qv::platform {
namespace {

const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/data/socket_tables";

// One expected TCP row. Listen rows carry a wildcard remote address and a zero remote port.
struct Expected {
  SocketState state;
  std::string local;
  int localPort;
  std::string remote;
  int remotePort;
  uint64_t inode;
};

// Captured on this machine: listeners on 0.0.0.0, 127.0.0.1, ::1 and a
// dual-stack ::, connections over each, one IPv4 client of the dual-stack
// listener (shown as ::ffff:127.0.0.1), one time-wait row and a garbage line.
TEST(TcpSocketTableTest, CapturedTablesKeepListenAndEstablishedRowsOnly) {
  TcpSocketTable table = readTcpSocketTable(kFixtures + "/proc");
  EXPECT_TRUE(table.available);
  EXPECT_TRUE(table.complete);
  const auto L = SocketState::kListen;
  const auto E = SocketState::kEstablished;
  std::vector<Expected> expected = {
      {L, "0.0.0.0", 2024, "0.0.0.0", 0, 1091},
      {L, "127.0.0.1", 40737, "0.0.0.0", 0, 1966199},
      {E, "127.0.0.1", 33156, "127.0.0.1", 39417, 1966206},
      {E, "127.0.0.1", 39568, "127.0.0.1", 40737, 1966202},
      {E, "127.0.0.1", 40737, "127.0.0.1", 39568, 1966203},
      {L, "::", 39417, "::", 0, 1966201},
      {L, "::1", 55545, "::", 0, 1966200},
      {E, "::1", 55545, "::1", 50986, 1966205},
      {E, "::1", 50986, "::1", 55545, 1966204},
      {E, "127.0.0.1", 39417, "127.0.0.1", 33156, 1966207},
  };
  ASSERT_EQ(table.rows.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& row = table.rows[i];
    EXPECT_EQ(row.state, expected[i].state);
    EXPECT_EQ(row.localAddress, expected[i].local);
    EXPECT_EQ(row.localPort, expected[i].localPort);
    EXPECT_EQ(row.remoteAddress, expected[i].remote);
    EXPECT_EQ(row.remotePort, expected[i].remotePort);
    EXPECT_EQ(row.inode, expected[i].inode);
  }
}

// Every line here differs from the valid one in a single way: header text, no inode field, a
// seven-digit address, a three-digit port, a lower-case state, a non-numeric inode, a slot without
// its colon, and an empty line. Addresses must have exactly eight hex digits, ports four, and the
// state is read in upper case.
TEST(TcpSocketTableTest, MalformedLinesAreSkipped) {
  for (const char* line : {
           "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode",
           "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0",
           "   0: 0100007:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5",
           "   0: 0100007F:1F9 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5",
           "   0: 0100007F:1F90 00000000:0000 0a 00000000:00000000 00:00000000 00000000     0        0 5",
           "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 x5",
           "   0 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5",
           "",
       }) {
    EXPECT_FALSE(parseProcNetTcpLine(line).has_value()) << line;
  }
  EXPECT_TRUE(parseProcNetTcpLine(
                  "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5")
                  .has_value());
}

// Header plus established rows (state 01) followed by time-wait rows (state 06), all on the same
// addresses, with inodes from 1 upward.
std::string rows(size_t established, size_t timeWait) {
  std::ostringstream out;
  out << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  for (size_t i = 0; i < established + timeWait; ++i) {
    out << "   " << i << ": 0100007F:1F90 0100007F:9A90 " << (i < established ? "01" : "06")
        << " 00000000:00000000 00:00000000 00000000     0        0 " << (i + 1) << " 1 0 20 0 0 10 -1\n";
  }
  return out.str();
}

// The 20000-row limit counts only kept rows. 20000 established plus 50 time-wait stays complete,
// while 20001 established keeps 20000 and marks the table incomplete.
TEST(TcpSocketTableTest, RowLimitCountsAfterTheStateFilter) {
  struct Case {
    size_t established, timeWait;
    bool complete;
    size_t kept;
  };
  for (const Case& c : std::vector<Case>{{20000, 50, true, 20000}, {20001, 0, false, 20000}, {3, 3, true, 3}}) {
    TcpSocketTable table;
    parseProcNetTcp(rows(c.established, c.timeWait), table);
    EXPECT_EQ(table.complete, c.complete) << c.established;
    EXPECT_EQ(table.rows.size(), c.kept) << c.established;
  }
}

TEST(TcpSocketTableTest, FilesReadWithinLimits) {
  testing::TempDir dir;
  // With neither file present the table is unavailable; tcp6 alone is enough to make it available.
  EXPECT_FALSE(readTcpSocketTable(dir.path()).available);
  dir.write("net/tcp6", rows(20001, 0));
  TcpSocketTable over = readTcpSocketTable(dir.path());
  EXPECT_TRUE(over.available);
  EXPECT_FALSE(over.complete);
  EXPECT_EQ(over.rows.size(), 20000u);
  dir.write("net/tcp6", rows(10, 0));
  TcpSocketTable small = readTcpSocketTable(dir.path());
  EXPECT_TRUE(small.available);
  EXPECT_TRUE(small.complete);
  EXPECT_EQ(small.rows.size(), 10u);
  // A third argument of 512, smaller than the ten-row file, marks even that read incomplete.
  EXPECT_FALSE(readTcpSocketTable(dir.path(), kMaxSocketRows, 512).complete);
}

// A missing file yields an empty vector, which callers catch with their own assertions.
std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A reply captured on this machine: a listener on a socket file, one client
// connected to it and its accepted end, and an abstract listener.
TEST(UnixSocketTableTest, CapturedReplyGivesPathsAndPeers) {
  auto bytes = readBytes(kFixtures + "/unix_diag_reply.bin");
  ASSERT_FALSE(bytes.empty());
  UnixSocketTable table;
  bool error = false;
  // The reply is whole, so error must stay false.
  EXPECT_FALSE(parseSockDiagUnixReply(bytes, table, error));  // ends with NLMSG_DONE
  EXPECT_FALSE(error);
  ASSERT_EQ(table.rows.size(), 4u);
  // unixPeerPath needs this inode-to-index map, built by the caller; emplace keeps the first index
  // if an inode repeats.
  std::unordered_map<uint64_t, size_t> byInode;
  for (size_t i = 0; i < table.rows.size(); ++i) byInode.emplace(table.rows[i].inode, i);
  const std::string socketPath = "/tmp/tmp5r49j4sm/redis.sock";
  int listeners = 0, clients = 0, accepted = 0, abstract = 0;
  for (const auto& row : table.rows) {
    // The client row has no path of its own and reports its peer's path, the socket file. The
    // accepted end carries the socket file's path, while its peer, the client, has none. The
    // abstract listener's name is expected with a leading @.
    std::string peer = unixPeerPath(table, row, byInode);
    if (row.state == SocketState::kListen && row.path == socketPath) ++listeners;
    if (row.state == SocketState::kListen && row.path == "@qv-abstract") ++abstract;
    if (row.state == SocketState::kEstablished && row.path.empty() && peer == socketPath) ++clients;
    if (row.state == SocketState::kEstablished && row.path == socketPath && peer.empty()) ++accepted;
  }
  EXPECT_EQ(listeners, 1);
  EXPECT_EQ(clients, 1);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(abstract, 1);
}

TEST(UnixSocketTableTest, DamagedRepliesEndTheBufferWithAnError) {
  auto bytes = readBytes(kFixtures + "/unix_diag_reply.bin");
  ASSERT_GT(bytes.size(), 40u);
  // Cuts inside the reply must set error, except cuts shorter than the 16-byte netlink message
  // header, which the test lets pass either way.
  for (size_t cut : {size_t{10}, size_t{17}, bytes.size() - 3}) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    UnixSocketTable table;
    bool error = false;
    parseSockDiagUnixReply(part, table, error);
    EXPECT_TRUE(error || cut < 16) << cut;
  }
  std::vector<uint8_t> zeroLength(bytes);
  // The first four bytes are the 32-bit length of the first message. A zero length cannot move
  // past that message and is expected to stop parsing with an error.
  zeroLength[0] = zeroLength[1] = zeroLength[2] = zeroLength[3] = 0;
  UnixSocketTable table;
  bool error = false;
  EXPECT_FALSE(parseSockDiagUnixReply(zeroLength, table, error));
  EXPECT_TRUE(error);
}

TEST(UnixSocketTableTest, LiveDumpShowsOurOwnSocketWithItsOwner) {
  testing::TempDir dir;
  std::string path = dir.file("app.sock");
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy leaves the last byte zero from addr{}, so the path stays terminated.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Until it is accepted the server's end is not in the table yet.
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  struct stat st {};
  // The client's inode is how its row is found in the dump; its peer path should be the listener's
  // file, reached through the accepted end.
  ASSERT_EQ(::fstat(client.get(), &st), 0);

  UnixSocketTable table = readUnixSocketTable();
  ASSERT_TRUE(table.available);
  ASSERT_TRUE(table.complete);
  std::unordered_map<uint64_t, size_t> byInode;
  for (size_t i = 0; i < table.rows.size(); ++i) byInode.emplace(table.rows[i].inode, i);
  ASSERT_TRUE(byInode.contains(st.st_ino));
  const auto& row = table.rows[byInode[st.st_ino]];
  EXPECT_EQ(row.state, SocketState::kEstablished);
  EXPECT_EQ(unixPeerPath(table, row, byInode), path);

  // Only this process is walked, for the one inode, with a four-second deadline; the result should
  // name this pid alone.
  SocketOwnerMap owners = readSocketOwners("/proc", {static_cast<int>(::getpid())}, {st.st_ino},
                                           std::chrono::steady_clock::now() + std::chrono::seconds(4));
  EXPECT_TRUE(owners.accessible);
  EXPECT_TRUE(owners.complete);
  ASSERT_TRUE(owners.pidsByInode.contains(st.st_ino));
  EXPECT_EQ(owners.pidsByInode[st.st_ino], std::vector<int>{static_cast<int>(::getpid())});
}

TEST(SocketOwnerTest, InodeFromLinkTarget) {
  EXPECT_EQ(socketInodeOf("socket:[1966199]"), 1966199u);
  for (const char* target : {"socket:[]", "socket:[12", "socket:12]", "pipe:[12]", "/dev/null", "socket:[1x]"}) {
    EXPECT_FALSE(socketInodeOf(target).has_value()) << target;
  }
}

// Another user's fd folder is refused without CAP_DAC_READ_SEARCH: the walk
// says so rather than reporting no owners; a process that is gone is not refused.
TEST(SocketOwnerTest, RefusedFolderClearsAccessibleButAnEndedProcessDoesNot) {
  // A pid that no process has must not clear accessible, because an ended process is not a
  // refusal.
  SocketOwnerMap gone = readSocketOwners("/proc", {0x3fffffff}, {}, std::chrono::steady_clock::now() +
                                                                       std::chrono::seconds(4));
  EXPECT_TRUE(gone.accessible);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgid must come before setuid, which gives up the right to change groups. The child exits
    // with 3 if dropping privileges fails, so an unprivileged run fails the test instead of
    // passing. _exit skips the test framework's handlers in the forked child.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // Exit status 0 means the fd folder of pid 1 was refused and accessible was cleared.
    SocketOwnerMap map = readSocketOwners("/proc", {1}, {}, std::chrono::steady_clock::now() + std::chrono::seconds(4));
    ::_exit(map.accessible ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// One /proc/net/tcp line: slot, local and remote address:port in hex, a two-digit state and the
// inode, padded with the fixed columns the parser expects.
std::string tcpRow(int n, const char* local, const char* remote, const char* state,
                   uint64_t inode) {
  return "   " + std::to_string(n) + ": " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
         " 1 0 20 0 0 10 -1\n";
}

// Fakes one process under root: a comm file, an fd folder, an optional exe link, and fd links from
// 3 upward whose targets use the socket:[inode] form.
void addProcess(const testing::TempDir& root, int pid, const std::string& comm,
                const std::vector<uint64_t>& inodes, const std::string& exe = "") {
  std::string dir = std::to_string(pid);
  root.write(dir + "/comm", comm + "\n");
  std::filesystem::create_directories(root.file(dir + "/fd"));
  if (!exe.empty()) std::filesystem::create_symlink(exe, root.file(dir + "/exe"));
  for (size_t fd = 0; fd < inodes.size(); ++fd) {
    std::filesystem::create_symlink("socket:[" + std::to_string(inodes[fd]) + "]",
                                    root.file(dir + "/fd/" + std::to_string(fd + 3)));
  }
}

// What the broker answers an agent that may not read the fd folders itself:
// every holder of a socket in the TCP or Unix table, with all its names.
TEST(SocketOwnerTableTest, EveryHolderOfATableSocketWithItsNames) {
  testing::TempDir root;
  // rows(0, 0) supplies just the header. The three rows are a listener with inode 11, an
  // established connection with inode 12 and a time-wait one with inode 15.
  root.write("net/tcp", rows(0, 0) + tcpRow(0, "00000000:0CEA", "00000000:0000", "0A", 11) +
                            tcpRow(1, "0100007F:CB20", "0100007F:0CEA", "01", 12) +
                            tcpRow(2, "0100007F:CB21", "0100007F:0CEA", "06", 15));
  addProcess(root, 100, "mariadbd", {11}, "/usr/sbin/mariadbd");
  addProcess(root, 201, "php-fpm8.2", {12});
  addProcess(root, 200, "php-fpm8.2", {12, 15});  // 15 is in time-wait: not a table socket
  // The exe link's file name differs from comm, so both names are kept; for pid 100 they match and
  // appear once.
  addProcess(root, 300, "redis-server", {21}, "/usr/bin/redis-check-rdb");
  addProcess(root, 400, "sshd", {99});  // a socket in neither table
  // One Unix listener with inode 21, marked available and complete.
  UnixSocketTable unixTable{true, true, {{SocketState::kListen, 21, "/run/redis/redis.sock", 0}}};

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  SocketOwnerTable table = readSocketOwnerTable(root.path(), unixTable, 4096, deadline);
  EXPECT_TRUE(table.accessible);
  EXPECT_TRUE(table.complete);
  struct Row {
    uint64_t inode;
    int pid;
    std::vector<std::string> names;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> got;
  for (const auto& row : table.rows) got.push_back({row.inode, row.pid, row.names});
  // Rows are ordered by inode, then pid, so pid 200 comes before 201 although it was added second.
  const std::vector<Row> want = {
      {11, 100, {"mariadbd"}},
      {12, 200, {"php-fpm8.2"}},
      {12, 201, {"php-fpm8.2"}},
      {21, 300, {"redis-check-rdb", "redis-server"}},
  };
  EXPECT_EQ(got, want);

  unixTable.complete = false;
  EXPECT_FALSE(readSocketOwnerTable(root.path(), unixTable, 4096, deadline).complete)
      << "a partial Unix dump";
  EXPECT_FALSE(readSocketOwnerTable(root.path(), {}, 4096,
                                    std::chrono::steady_clock::now() - std::chrono::seconds(1))
                   .complete)
      << "out of time";
}

}  // namespace
}  // namespace qv::platform
