// The broker protocol, server and client over a real SEQPACKET socket. The
// broker's operations run against a recording service manager and a
// recording Power, so nothing on the host changes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "actions/privilege_broker_client.h"
#include "actions/privilege_broker_operations.h"
#include "actions/privilege_broker_server.h"
#include "core/log.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace qv::broker {
namespace {

// uid and gid 65534 act as an unprivileged identity for forked children and as the group the
// broker gives its socket.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Lists nginx running and redis-server stopped. The trailing true marks the listing complete, the
// flag IncompleteManager sets to false.
class RecordingManager final : public platform::ServiceManager {
 public:
  std::string_view name() const override { return "sysv"; }
  platform::ServiceListing listServices() override {
    return {{{"nginx", true, true}, {"redis-server", false, true}}, true};
  }
  // Server connections may run concurrently, so calls is guarded by mu. The returned text is
  // output, which truncation tests replace.
  Outcome mutate(std::string_view service, std::string_view verb) override {
    std::lock_guard lock(mu);
    calls.push_back(std::string(service) + " " + std::string(verb));
    return {output, true};
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::string output = "restarted";
};

// Counters are atomic because they are bumped from server threads and read from the test thread.
class RecordingPower final : public platform::Power {
 public:
  Outcome reboot() override {
    ++reboots;
    return {"", true};
  }
  Outcome flushDns() override {
    ++flushes;
    return {"flushed", true};
  }
  std::atomic<int> reboots{0};
  std::atomic<int> flushes{0};
};

// A broker serving from a fresh directory that `nobody` can reach, so tests
// can run clients under that uid.
struct BrokerFixture {
  testing::TempDir dir;
  std::string socketPath;
  SystemClock clock;  // paces the client's connection retries
  RecordingManager manager;
  RecordingPower power;
  std::unique_ptr<BrokerOperations> operations;
  std::unique_ptr<BrokerServer> server;
  std::thread serving;

  // The temp directory is opened to 0755 so uid nobody can reach the socket below it. served lists
  // the peer uids the broker answers. A non-null executor takes the place of the real operations,
  // which are still built.
  explicit BrokerFixture(std::vector<uid_t> served = {0}, BrokerExecutor* executor = nullptr) {
    ::chmod(dir.path().c_str(), 0755);
    socketPath = dir.path() + "/run/broker.sock";
    ::mkdir((dir.path() + "/run").c_str(), 0750);
    operations = std::make_unique<BrokerOperations>(manager, power);
    BrokerServerOptions options{socketPath, std::move(served), kNogroup, 5000};
    auto opened = BrokerServer::open(options, executor != nullptr ? *executor : *operations);
    if (!opened) ADD_FAILURE() << opened.error().message;
    // On failure server stays null; each test checks it with ASSERT_TRUE(f.server) before going
    // on.
    if (!opened) return;
    server = std::move(*opened);
    // serve runs on its own thread until the destructor calls stop.
    serving = std::thread([this] { (void)server->serve(); });
  }
  // stop comes before join so the serving thread can leave serve; joining first would wait on a
  // loop nothing ends.
  ~BrokerFixture() {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }

  // A new client per call with only the socket path set, so every other client option keeps its
  // default.
  Outcome call(const BrokerRequest& r) {
    return SocketBrokerClient(clock, {.socketPath = socketPath}).call(r);
  }
};

// Returns -1 when the socket cannot be connected, leaving no descriptor open.
int connectRaw(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one message as it is and returns the one answer ("" when none came).
std::string exchangeRaw(const std::string& path, std::string_view message) {
  int fd = connectRaw(path);
  // A marker that equals no expected answer, so a failed connect fails the case instead of passing
  // silently.
  if (fd < 0) return "<no connection>";
  // A 10-second receive timeout turns a broker that never answers into an empty result rather than
  // a hang.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  // One byte more than the response limit, so an answer larger than the limit would show as too
  // long instead of being cut to an exact-looking size.
  std::string buffer(kResponseLimit + 1, '\0');
  ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
  ::close(fd);
  return n > 0 ? buffer.substr(0, static_cast<size_t>(n)) : "";
}

// `{"schema":1,"op":"reboot"}` padded with inner white space to `size` bytes.
std::string paddedReboot(size_t size) {
  // The head is 25 bytes, so paddedReboot(4096) is those 25 bytes, 4070 spaces and the closing
  // brace: still one valid object of exactly 4096 bytes.
  std::string head = R"({"schema":1,"op":"reboot")";
  return head + std::string(size - head.size() - 1, ' ') + "}";
}

// The broker decodes strictly. A request over 4096 bytes, extra members, a second JSON value or a
// text schema are refused. A schema other than 1 is unsupported. An op is matched exactly and
// refused with fields it does not take. Every reply, refusal or not, itself carries schema 1. One
// live broker serves all cases in turn.
TEST(BrokerProtocolTest, MessagesOverTheSocket) {
  BrokerFixture f;
  ASSERT_TRUE(f.server);
  struct Case {
    const char* what;
    std::string message;
    std::string wantResponse;
    int wantReboots;
  };
  const Case cases[] = {
      {"exactly 4096 bytes", paddedReboot(4096), R"({"schema":1,"ok":true,"output":""})", 1},
      {"4097 bytes", paddedReboot(4097),
       R"({"schema":1,"ok":false,"output":"invalid or oversized broker request"})", 0},
      {"extra member", R"({"schema":1,"op":"reboot","command":"rm -rf /"})",
       R"({"schema":1,"ok":false,"output":"invalid broker request encoding"})", 0},
      {"second JSON value", R"({"schema":1,"op":"reboot"} {})",
       R"({"schema":1,"ok":false,"output":"invalid broker request encoding"})", 0},
      {"schema as text", R"({"schema":"1","op":"reboot"})",
       R"({"schema":1,"ok":false,"output":"invalid broker request encoding"})", 0},
      {"schema 2", R"({"schema":2,"op":"reboot"})",
       R"({"schema":1,"ok":false,"output":"unsupported broker protocol schema"})", 0},
      {"no schema", R"({"op":"reboot"})",
       R"({"schema":1,"ok":false,"output":"unsupported broker protocol schema"})", 0},
      {"reboot with a service", R"({"schema":1,"op":"reboot","service":"nginx"})",
       R"({"schema":1,"ok":false,"output":"unexpected broker operation fields"})", 0},
      {"op with a leading space", R"({"schema":1,"op":" reboot"})",
       R"({"schema":1,"ok":false,"output":"unsupported broker operation"})", 0},
      {"op outside the three", R"({"schema":1,"op":"exec"})",
       R"({"schema":1,"ok":false,"output":"unsupported broker operation"})", 0},
      {"service outside the catalogue",
       R"({"schema":1,"op":"service_action","service":"sshd","action":"stop"})",
       R"({"schema":1,"ok":false,"output":"service is outside the managed application catalog"})",
       0},
      {"verb outside the four",
       R"({"schema":1,"op":"service_action","service":"nginx","action":"kill"})",
       R"({"schema":1,"ok":false,"output":"unsupported service action"})", 0},
      {"socket owners with a service", R"({"schema":1,"op":"socket_owners","service":"nginx"})",
       R"({"schema":1,"ok":false,"output":"unexpected broker operation fields"})", 0},
      {"socket owners with an action", R"({"schema":1,"op":"socket_owners","action":"restart"})",
       R"({"schema":1,"ok":false,"output":"unexpected broker operation fields"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counting the difference per case isolates each message's effect, since the broker and its
    // counters are shared.
    int before = f.power.reboots.load();
    EXPECT_EQ(exchangeRaw(f.socketPath, c.message), c.wantResponse);
    EXPECT_EQ(f.power.reboots.load() - before, c.wantReboots);
  }
  // The sshd and kill cases are refused before the service manager is reached, so no case ever
  // calls mutate.
  EXPECT_TRUE(f.manager.calls.empty());
}

TEST(BrokerProtocolTest, ServiceNameAndVerbAreLowerCasedBeforeActing) {
  BrokerFixture f;
  ASSERT_TRUE(f.server);
  // Fields are schema, op, service and action; the mixed-case name and verb reach the manager
  // lower-cased.
  auto r = f.call({1, "service_action", "Nginx", "RESTART"});
  EXPECT_TRUE(r.ok) << r.output;
  EXPECT_EQ(r.output, "restarted");
  EXPECT_EQ(f.manager.calls, std::vector<std::string>{"nginx restart"});
}

// Operation output is trimmed of surrounding white space, then cut to 16384 bytes with the
// ellipsis bytes appended. In the multi-byte case the text is 18001 bytes, with 'a' at offset 0
// and each two-byte character starting at an odd offset. Byte 16384 is the second half of the
// character at 16383, so the cut falls at 16383: 'a' plus 16382 bytes.
TEST(BrokerProtocolTest, LongOutputIsCutOnACharacterBoundary) {
  struct Case {
    const char* what;
    std::string output;
    std::string want;
  };
  const std::string ellipsis = "\xE2\x80\xA6";
  std::string accents;
  for (int i = 0; i < 9000; ++i) accents += "\xC3\xA9";  // "é", two bytes each
  const Case cases[] = {
      {"exactly the limit", std::string(16384, 'x'), std::string(16384, 'x')},
      {"one byte over", std::string(16385, 'x'), std::string(16384, 'x') + ellipsis},
      {"surrounding space trimmed first", "  " + std::string(16384, 'y') + "\n\n",
       std::string(16384, 'y')},
      // Byte 16384 starts inside a character: the cut moves back to its start.
      {"multi-byte text", "a" + accents, "a" + accents.substr(0, 16382) + ellipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fixture per case because manager.output is set before the one call that reads it.
    BrokerFixture f;
    ASSERT_TRUE(f.server);
    f.manager.output = c.output;
    auto r = f.call({1, "service_action", "nginx", "reload"});
    EXPECT_EQ(r.output, c.want);
  }
}

// When an encoded response would exceed the default limit, encodeBrokerResponse returns the fixed
// 62-byte fallback instead of a truncated message.
TEST(BrokerProtocolTest, FallbackResponseIsTheFixedText) {
  EXPECT_EQ(kFallbackResponse.size(), 62u);
  BrokerResponse huge{1, true, std::string(40000, 'z')};
  EXPECT_EQ(encodeBrokerResponse(huge), kFallbackResponse);
}

// The client runs the same checks as the broker before connecting, so these refusals come back
// without any request reaching the operations.
TEST(BrokerClientTest, ValidationRefusalSendsNothing) {
  BrokerFixture f;
  ASSERT_TRUE(f.server);
  struct Case {
    BrokerRequest request;
    std::string want;
  };
  const Case cases[] = {
      {{1, "service_action", "anydesk", "restart"}, std::string(kOutsideCatalogue)},
      {{1, "flush_dns", "", "restart"}, std::string(kUnexpectedFields)},
      {{1, "socket_owners", "nginx", ""}, std::string(kUnexpectedFields)},
      {{3, "reboot", "", ""}, std::string(kUnsupportedSchema)},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.request);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output, c.want);
  }
  EXPECT_EQ(f.power.reboots.load() + f.power.flushes.load(), 0);
  EXPECT_TRUE(f.manager.calls.empty());
}

// FakeClock records sleeps without waiting. Twenty attempts leave nineteen 50 ms gaps, so 950 ms
// are recorded for both the missing path and the stale socket.
TEST(BrokerClientTest, NoBrokerGivesUpAfterTwentyAttempts) {
  testing::TempDir dir;
  // A stale socket without a listener behaves like a missing one.
  std::string stale = dir.path() + "/stale.sock";
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, stale.c_str(), stale.size() + 1);
  // bind creates the socket file; closing it right after leaves a file with no listener behind it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  for (const std::string& path : {dir.path() + "/missing.sock", stale}) {
    SCOPED_TRACE(path);
    testing::FakeClock clock;
    auto r = SocketBrokerClient(clock, {.socketPath = path}).call({1, "reboot", "", ""});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output, kUnavailable);
    // About one second: 20 attempts, 50 ms apart.
    EXPECT_EQ(clock.slept(), std::chrono::milliseconds(950));
  }
  // A 200-byte path cannot fit in sun_path, and that failure is reported with its own text,
  // kPathUnavailable.
  SystemClock clock;
  auto r =
      SocketBrokerClient(clock, {.socketPath = std::string(200, 'p')}).call({1, "reboot", "", ""});
  EXPECT_EQ(r.output, kPathUnavailable);
}

// A broker that takes no more connections (its backlog full, nothing
// accepted): the client gives up after its attempts instead of hanging in
// connect.
TEST(BrokerClientTest, FullBrokerIsUnavailableNotAHang) {
  testing::TempDir dir;
  std::string path = dir.path() + "/broker.sock";
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // A backlog of 0 with nothing ever accepted lets the non-blocking connects below fill the queue
  // after a few attempts.
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> waiting;
  for (int i = 0; i < 16; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      // On Linux a non-blocking connect to a unix socket with a full backlog fails with EAGAIN,
      // which shows the queue is full.
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    waiting.push_back(fd);
  }
  // If all 16 connects succeeded, the later blocking client would not be tested against a full
  // queue.
  ASSERT_LT(waiting.size(), 16u) << "the backlog never filled";

  testing::FakeClock clock;
  std::atomic<bool> done{false};
  Outcome r;
  // The call runs on its own thread so the test can watch it with a deadline instead of hanging
  // itself.
  std::thread caller([&] {
    r = SocketBrokerClient(clock, {.socketPath = path}).call({1, "reboot", "", ""});
    done = true;
  });
  // Polls for up to 200 × 50 ms, about 10 seconds of real time, while the fake clock keeps the
  // client's own waits instant.
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool hung = !done;
  // Closing the listener frees a caller stuck in connect, so a hang ends in failed assertions
  // rather than a stuck test run.
  if (hung) ::close(listener);  // let a hung caller go, so the failure shows
  caller.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, kUnavailable);
  EXPECT_EQ(clock.slept(), std::chrono::milliseconds(950));
  for (int fd : waiting) ::close(fd);
  if (!hung) ::close(listener);
}

// A listener bound by a non-root process: the client must notice and send nothing.
TEST(BrokerClientTest, ImpostorOwningTheSocketReceivesNothing) {
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  std::string path = dir.path() + "/broker.sock";
  int ready[2];
  int report[2];
  // ready tells the parent the impostor is listening; report carries back how many request bytes
  // it received.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    if (::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0)
      ::_exit(11);
    char go = 1;
    (void)!::write(ready[1], &go, 1);
    // Accepts the client's connection and reads once; a client that checks the peer and closes
    // without sending makes recv return 0.
    int conn = ::accept(fd, nullptr, nullptr);
    char buf[8192];
    ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
    // An error is counted as zero bytes as well.
    int got = static_cast<int>(n < 0 ? 0 : n);
    (void)!::write(report[1], &got, sizeof(got));
    ::_exit(0);
  }
  char go = 0;
  // Blocks until the child listens, so the client cannot race the bind.
  ASSERT_EQ(::read(ready[0], &go, 1), 1);
  SystemClock clock;
  auto r = SocketBrokerClient(clock, {.socketPath = path}).call({1, "reboot", "", ""});
  EXPECT_FALSE(r.ok);
  // The client learns the peer's identity after connecting and refuses a non-root owner with
  // kIdentityFailed.
  EXPECT_EQ(r.output, kIdentityFailed);
  int got = -1;
  ASSERT_EQ(::read(report[0], &got, sizeof(got)), static_cast<ssize_t>(sizeof(got)));
  EXPECT_EQ(got, 0) << "the impostor received request bytes";
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], report[0], report[1]}) ::close(fd);
}

// Runs a raw client as `nobody`; 1 when it got an answer, 0 when it got none.
int answerSeenAsNobody(const std::string& path, const std::string& message) {
  // The exit status reports the result: 1 for an answer and 0 for none. 10 and 12 mark a setup or
  // connect failure, and -1 means the child did not exit normally.
  pid_t child = ::fork();
  if (child == 0) {
    // Dropping supplementary groups leaves only nogroup, the socket's group, so the filesystem
    // permits the connect and only the broker's uid check decides.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)
      ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(12);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    // Only whether any bytes arrived matters, so a small buffer is enough.
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    ::_exit(n > 0 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In both cases nobody can connect, since the socket group allows it. Only when the uid is in
// served does the flush run and an answer come back.
TEST(BrokerServerTest, OnlyServedUidsGetAnAnswer) {
  struct Case {
    const char* what;
    std::vector<uid_t> served;
    int wantAnswer;
    int wantFlushes;
  };
  const Case cases[] = {
      {"nobody is not served", {0}, 0, 0},
      {"nobody named as the agent user", {0, kNobody}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BrokerFixture f(c.served);
    ASSERT_TRUE(f.server);
    EXPECT_EQ(answerSeenAsNobody(f.socketPath, R"({"schema":1,"op":"flush_dns"})"), c.wantAnswer);
    EXPECT_EQ(f.power.flushes.load(), c.wantFlushes);
  }
}

TEST(BrokerServerTest, SocketDirectoryLockAndStaleSocket) {
  testing::TempDir dir;
  std::string path = dir.path() + "/run/broker.sock";
  RecordingManager manager;
  RecordingPower power;
  BrokerOperations ops(manager, power);
  BrokerServerOptions options{path, {0}, kNogroup, 5000};
  {
    // A successful open creates the run directory as 0750 owned by root and group nogroup, and the
    // socket as 0660 with group nogroup.
    auto first = BrokerServer::open(options, ops);
    ASSERT_TRUE(first) << first.error().message;
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, kNogroup);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, kNogroup);

    // While first is alive, a second open of the same path fails naming another broker instance.
    auto second = BrokerServer::open(options, ops);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("another broker instance"), std::string::npos);
  }
  // A socket left behind by a broker that died is replaced; any other file is not.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Leaves a listener-less socket at the path, as a crashed broker would.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  // The returned server is a temporary and closes at once; writing a regular file there next must
  // make open refuse.
  EXPECT_TRUE(BrokerServer::open(options, ops));
  dir.write("run/broker.sock", "not a socket");
  EXPECT_FALSE(BrokerServer::open(options, ops));
  // A shared directory is never taken over.
  EXPECT_FALSE(BrokerServer::open({"/tmp/qv-broker-test.sock", {0}, 0, 5000}, ops));
}

// Holds every request until released, counting how many run at once.
class GateExecutor final : public BrokerExecutor {
 public:
  BrokerResponse execute(const BrokerRequest&) override {
    std::unique_lock lock(mu);
    ++inside;
    peak = std::max(peak, inside);
    changed.notify_all();
    // Each arrival notifies first so the test can see inside reach eight, then waits until release
    // sets open.
    changed.wait(lock, [&] { return open; });
    --inside;
    return {1, true, "done"};
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
  std::mutex mu;
  std::condition_variable changed;
  int inside = 0;
  int peak = 0;
  bool open = false;
};

TEST(BrokerServerConcurrentTest, AtMostEightConnectionsAreServedAtOnce) {
  GateExecutor gate;
  // The gate replaces the real operations, so every request blocks inside the broker until
  // released.
  BrokerFixture f({0}, &gate);
  ASSERT_TRUE(f.server);
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  // Ten clients against a limit of eight: two must wait, yet all ten are expected to be answered
  // after release.
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back([&] {
      if (f.call({1, "flush_dns", "", ""}).ok) ++answered;
    });
  }
  {
    std::unique_lock lock(gate.mu);
    // Waits up to 10 seconds for eight requests to be held inside the executor at the same time.
    ASSERT_TRUE(
        gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate.inside == 8; }));
  }
  // Give a ninth connection the chance to slip through if the limit were missing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gate.release();
  for (auto& t : clients) t.join();
  EXPECT_EQ(gate.peak, 8);
  // The two clients held back still get answers, so the limit queues connections rather than
  // dropping them.
  EXPECT_EQ(answered.load(), 10);
}

// Eight clients at once through the real operations: each gets the answer to
// its own request, and every operation ran exactly once.
TEST(BrokerServerConcurrentTest, EightClientsEachGetTheirOwnAnswer) {
  BrokerFixture f;
  ASSERT_TRUE(f.server);
  constexpr int kClients = 8;
  constexpr int kCalls = 6;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i) {
        // Each client alternates operations by the parity of c + i, so 48 calls split into 24
        // flushes and 24 restarts. Any answer crossed between connections shows up as the wrong
        // text.
        const bool flush = (c + i) % 2 == 0;
        auto r = flush ? f.call({1, "flush_dns", "", ""})
                       : f.call({1, "service_action", "nginx", "restart"});
        if (!r.ok || r.output != (flush ? "flushed" : "restarted")) ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(f.power.flushes.load(), kClients * kCalls / 2);
  // Taken because the vector is written under mu by server threads, even though they are idle by
  // now.
  std::lock_guard lock(f.manager.mu);
  EXPECT_EQ(f.manager.calls, std::vector<std::string>(kClients * kCalls / 2, "nginx restart"));
}

TEST(BrokerClientTest, HungBrokerDoesNotHoldTheCaller) {
  GateExecutor gate;
  BrokerFixture f({0}, &gate);
  ASSERT_TRUE(f.server);
  // With a 300 ms response wait and the gate closed, the client stops waiting and reports
  // kResponseTimedOut.
  auto r = SocketBrokerClient(f.clock, {.socketPath = f.socketPath,
                                        .responseWait = std::chrono::milliseconds(300)})
               .call({1, "reboot", "", ""});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, kResponseTimedOut);
  // Lets the held request finish before the fixture is torn down.
  gate.release();
}

// Running candidates are chosen for restart, stop and reload, and stopped ones for start. In the
// cases below mysql resolves to mysql or mariadb, and postgresql to its @ cluster unit. With both
// running, restart takes mariadb, first by name. A name with no installed candidate is refused as
// not registered.
TEST(BrokerOperationsTest, TargetResolutionPrefersRunningCandidates) {
  using platform::InstalledService;
  const std::vector<InstalledService> twoMysql = {{"mysql", false, true}, {"mariadb", true, true}};
  const std::vector<InstalledService> bothRunning = {{"mysql", true, true},
                                                     {"mariadb", true, true}};
  const std::vector<InstalledService> postgres = {{"postgresql", false, true},
                                                  {"postgresql@15-main", true, true}};
  struct Case {
    const char* what;
    std::vector<InstalledService> installed;
    std::string service;
    std::string verb;
    std::string wantName;
    std::string wantRefusal;
  };
  const Case cases[] = {
      {"restart takes the running one", twoMysql, "mysql", "restart", "mariadb", ""},
      {"start takes the stopped one", twoMysql, "mysql", "start", "mysql", ""},
      {"start with all running", bothRunning, "mysql", "start", "", std::string(kAlreadyRunning)},
      {"restart with all running: first by name", bothRunning, "mysql", "restart", "mariadb", ""},
      {"stop with none running",
       {{"nginx", false, true}},
       "nginx",
       "stop",
       "",
       std::string(kNotRunning)},
      {"cluster unit is the running postgresql", postgres, "postgresql", "reload",
       "postgresql@15-main", ""},
      {"catalogued but not installed", twoMysql, "mongod", "restart", "",
       std::string(kNotRegistered)},
      {"other products never match",
       {{"apache2", true, true}},
       "nginx",
       "restart",
       "",
       std::string(kNotRegistered)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = resolveActionTarget(c.installed, c.service, c.verb);
    EXPECT_EQ(t.name, c.wantName);
    EXPECT_EQ(t.refusal, c.wantRefusal);
  }
}

// Reports its listing as incomplete and counts mutate calls, which must stay at zero.
class IncompleteManager final : public platform::ServiceManager {
 public:
  std::string_view name() const override { return "systemd"; }
  platform::ServiceListing listServices() override { return {{{"nginx", true, true}}, false}; }
  Outcome mutate(std::string_view, std::string_view) override {
    ++calls;
    return {"", true};
  }
  int calls = 0;
};

// A SysV script without a pid file: the manager is asked before choosing.
class UnknownStateManager final : public platform::ServiceManager {
 public:
  std::string_view name() const override { return "sysv"; }
  platform::ServiceListing listServices() override {
    return {{{"mariadb", false, false}, {"nginx", false, false}}, true};
  }
  // Records which names were asked and answers with the configured optional.
  std::optional<bool> queryRunning(std::string_view service) override {
    asked.push_back(std::string(service));
    return running;
  }
  Outcome mutate(std::string_view service, std::string_view verb) override {
    acted.push_back(std::string(service) + " " + std::string(verb));
    return {"", true};
  }
  std::optional<bool> running;
  std::vector<std::string> asked;
  std::vector<std::string> acted;
};

// A mysql request asks only about mariadb: nginx is not a candidate and mysql is not installed. An
// empty answer counts as stopped, so restart finds nothing running and mutate is never called.
TEST(BrokerOperationsTest, UnknownStateIsAskedOfTheManager) {
  struct Case {
    const char* what;
    std::optional<bool> running;
    std::string verb;
    std::vector<std::string> wantActed;
  };
  const Case cases[] = {
      {"running per status", true, "restart", {"mariadb restart"}},
      {"stopped per status", false, "start", {"mariadb start"}},
      {"status says nothing: treated as stopped", std::nullopt, "restart", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UnknownStateManager manager;
    manager.running = c.running;
    RecordingPower power;
    BrokerOperations ops(manager, power);
    (void)ops.execute({1, "service_action", "mysql", c.verb});
    EXPECT_EQ(manager.asked, std::vector<std::string>{"mariadb"}) << "only candidates are asked";
    EXPECT_EQ(manager.acted, c.wantActed);
  }
}

// An incomplete listing refuses every action with kInventoryUnavailable before choosing a target.
TEST(BrokerOperationsTest, IncompleteInventoryRunsNothing) {
  IncompleteManager manager;
  RecordingPower power;
  BrokerOperations ops(manager, power);
  auto r = ops.execute({1, "service_action", "nginx", "restart"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, kInventoryUnavailable);
  EXPECT_EQ(manager.calls, 0);
}

// Outside the service manager the broker refuses at once, with its notice
// and exit status 0, before it touches any socket.
TEST(BrokerServiceTest, RefusesOutsideTheServiceManager) {
  // The variable is saved and unset so runBrokerService sees itself outside the service manager.
  // It is restored only if it was set before.
  const char* was = std::getenv("INVOCATION_ID");
  std::string saved = was != nullptr ? was : "";
  ::unsetenv("INVOCATION_ID");
  // Captures log texts for the rest of the scope; the notice must be the only one.
  CapturingLogSink captured;
  EXPECT_EQ(runBrokerService(), 0);
  EXPECT_EQ(captured.texts(), std::vector<std::string>{std::string(kServiceManagerOnly)});
  if (was != nullptr) ::setenv("INVOCATION_ID", saved.c_str(), 1);
}

// Each row has inode 1000+i, pid 100+i%50 and one name of nameBytes copies of fill, so row 4096
// has inode 5095 and pid 146.
platform::SocketOwnerTable ownerTable(size_t rows, size_t nameBytes = 6, char fill = 'n') {
  platform::SocketOwnerTable table;
  for (size_t i = 0; i < rows; ++i) {
    table.rows.push_back(
        {1000 + i, static_cast<int>(100 + i % 50), {std::string(nameBytes, fill)}});
  }
  return table;
}

// The table goes back as the output of one ok response: at most 4,096 rows
// and 1 MiB of response however the names escape, "complete" false when a
// row was left out.
TEST(SocketOwnersTest, EncodingStaysWithinTheRowAndByteLimits) {
  struct Case {
    const char* what;
    platform::SocketOwnerTable table;
    size_t wantRows;
    bool wantComplete;
  };
  // Three rows fit every bound, so only the cleared complete flag can make the result incomplete.
  platform::SocketOwnerTable partial = ownerTable(3);
  partial.complete = false;
  const Case cases[] = {
      {"exactly the row limit", ownerTable(4096), 4096, true},
      {"one row over", ownerTable(4097), 4096, false},
      {"an incomplete walk stays incomplete", partial, 3, false},
      // Escaped twice, each quote takes four bytes: about a thousand rows fit.
      {"quotes in long names", ownerTable(4096, 255, '"'), 0, false},
      {"backslashes too", ownerTable(4096, 255, '\\'), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message =
        encodeBrokerResponse({1, true, encodeSocketOwners(c.table)}, kSocketOwnersResponseLimit);
    // The encoded answer must never fall back to the fixed text and must always fit the
    // socket-owners limit.
    ASSERT_NE(message, kFallbackResponse);
    ASSERT_LE(message.size(), kSocketOwnersResponseLimit);
    auto response = decodeBrokerResponse(message);
    ASSERT_TRUE(response) << response.error().message;
    auto table = decodeSocketOwners(response->output);
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_EQ(table->complete, c.wantComplete);
    // Zero marks the cases cut by bytes rather than by the row limit.
    if (c.wantRows != 0) {
      EXPECT_EQ(table->rows.size(), c.wantRows);
    } else {
      // Cut by size, and not much before the limit.
      EXPECT_LT(table->rows.size(), 4096u);
      // The size cut keeps filling until it is within 1024 bytes of the limit.
      EXPECT_GT(message.size(), kSocketOwnersResponseLimit - 1024);
    }
    // The rows kept are always a prefix of the input, in input order.
    for (size_t i = 0; i < table->rows.size(); ++i) {
      ASSERT_EQ(table->rows[i].inode, c.table.rows[i].inode);
      ASSERT_EQ(table->rows[i].names, c.table.rows[i].names);
    }
  }
  // Names past the per-row bounds are dropped, not the row.
  platform::SocketOwnerTable odd{true, true, {{7, 8, {std::string(256, 'x'), "a", "b", "c"}}}};
  EXPECT_EQ(encodeSocketOwners(odd),
            R"({"complete":true,"owners":[{"inode":7,"pid":8,"names":["a","b"]}]})");
}

// The decoder accepts exactly complete and owners, and rows of exactly inode, pid and names. It
// refuses more than 4096 rows, inode 0, a pid of -1 or 4194305, three names, a 256-byte name, and
// anything after the object.
TEST(SocketOwnersTest, DecodingIsStrictAndBounded) {
  // Builds a well-formed table of n identical rows, used to test the 4096-row bound.
  auto rowsOf = [](size_t n) {
    std::string text = R"({"complete":true,"owners":[)";
    for (size_t i = 0; i < n; ++i)
      text += (i ? "," : "") + std::string(R"({"inode":5,"pid":9,"names":[]})");
    return text + "]}";
  };
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"a row", R"({"complete":false,"owners":[{"inode":5,"pid":9,"names":["nginx","x"]}]})", true},
      {"no rows", R"({"complete":true,"owners":[]})", true},
      {"4096 rows", rowsOf(4096), true},
      {"4097 rows", rowsOf(4097), false},
      {"no complete", R"({"owners":[]})", false},
      {"no owners", R"({"complete":true})", false},
      {"owners not a list", R"({"complete":true,"owners":{}})", false},
      {"an unknown member", R"({"complete":true,"owners":[],"more":1})", false},
      {"an unknown row member",
       R"({"complete":true,"owners":[{"inode":5,"pid":9,"names":[],"uid":0}]})", false},
      {"a row without names", R"({"complete":true,"owners":[{"inode":5,"pid":9}]})", false},
      {"inode 0", R"({"complete":true,"owners":[{"inode":0,"pid":9,"names":[]}]})", false},
      {"inode as text", R"({"complete":true,"owners":[{"inode":"5","pid":9,"names":[]}]})", false},
      {"pid past the kernel's",
       R"({"complete":true,"owners":[{"inode":5,"pid":4194305,"names":[]}]})", false},
      {"negative pid", R"({"complete":true,"owners":[{"inode":5,"pid":-1,"names":[]}]})", false},
      {"three names", R"({"complete":true,"owners":[{"inode":5,"pid":9,"names":["a","b","c"]}]})",
       false},
      {"a 256-byte name",
       R"({"complete":true,"owners":[{"inode":5,"pid":9,"names":[")" + std::string(256, 'x') +
           R"("]}]})",
       false},
      {"trailing data", R"({"complete":true,"owners":[]} [])", false},
      {"not JSON", "inode pid name", false},
  };
  for (const auto& c : cases) {
    auto table = decodeSocketOwners(c.text);
    EXPECT_EQ(table.has_value(), c.ok) << c.what << ": " << (table ? "" : table.error().message);
  }
}

// A fixture /proc with `sockets` listening TCP sockets, all held by one
// process and the first also by a second one.
struct OwnerTree {
  testing::TempDir root;
  // Process 100 named mariadbd holds every socket through fd links starting at 3. Process 200
  // named backup holds only inode 5000. net/tcp lists one listening socket per inode from 5000
  // upward.
  explicit OwnerTree(size_t sockets) {
    std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    root.write("100/comm", "mariadbd\n");
    root.write("200/comm", "backup\n");
    std::filesystem::create_directories(root.file("100/fd"));
    std::filesystem::create_directories(root.file("200/fd"));
    std::filesystem::create_symlink("socket:[5000]", root.file("200/fd/3"));
    for (size_t i = 0; i < sockets; ++i) {
      tcp += "   " + std::to_string(i) +
             ": 00000000:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 " +
             std::to_string(5000 + i) + " 1 0 20 0 0 10 -1\n";
      std::filesystem::create_symlink("socket:[" + std::to_string(5000 + i) + "]",
                                      root.file("100/fd/" + std::to_string(i + 3)));
    }
    root.write("net/tcp", tcp);
  }
  // The root path stands in for /proc; the unix socket table callback reports no sockets.
  SocketOwnerSource source() const {
    return {root.path(),
            [] {
              return platform::UnixSocketTable{true, true, {}};
            },
            std::chrono::seconds(10)};
  }
};

// The broker's op over its real socket, its answer in segments: every holder
// up to 4,096 rows, then "complete" false.
TEST(BrokerOperationsTest, SocketOwnersOverTheSocketStopAtTheRowLimit) {
  struct Case {
    size_t sockets;
    size_t wantRows;
    bool wantComplete;
  };
  // With 4095 sockets the shared one adds a second row, giving exactly 4096 rows, all complete.
  // With 4096 sockets there are 4097 holders, so one row is cut and complete is false.
  for (const Case& c : {Case{4095, 4096, true}, Case{4096, 4096, false}}) {
    SCOPED_TRACE(c.sockets);
    OwnerTree tree(c.sockets);
    RecordingManager manager;
    RecordingPower power;
    BrokerOperations operations(manager, power, tree.source());
    // The real operations over the fake tree act as the executor, so the answer crosses the real
    // socket.
    BrokerFixture f({0}, &operations);
    ASSERT_TRUE(f.server);
    SocketBrokerClient client(f.clock, {.socketPath = f.socketPath});
    // The answer is larger than one message can carry, so it arrives in several segments that the
    // client joins.
    auto table = requestSocketOwners(client);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->complete, c.wantComplete);
    ASSERT_EQ(table->rows.size(), c.wantRows);
    EXPECT_EQ(table->rows[0].inode, 5000u);
    EXPECT_EQ(table->rows[0].pid, 100);
    EXPECT_EQ(table->rows[1].pid, 200) << "a shared socket has a row per holder";
    EXPECT_EQ(table->rows[0].names, std::vector<std::string>{"mariadbd"});
    // After the shared inode's two rows, row k holds inode 5000+k-1. The last of 4096 rows is
    // therefore 5000+4094.
    EXPECT_EQ(table->rows.back().inode, 5000u + c.wantRows - 2);
  }
}

// A root-owned listener of the test's own that answers one connection with
// the given segments and then closes (or, with `hold`, keeps it open).
std::string answerWithSegments(const std::string& path, std::vector<std::string> segments,
                               bool hold, std::chrono::milliseconds wait) {
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener, 1) != 0)
    return "<no listener>";
  // Accepts one connection, reads the request once, then sends each segment as its own message.
  std::thread server([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    char request[kRequestLimit];
    (void)::recv(conn, request, sizeof(request), 0);
    for (const auto& segment : segments)
      (void)::send(conn, segment.data(), segment.size(), MSG_NOSIGNAL);
    // With hold, the connection stays open 500 ms past the client's wait, so the client times out
    // first.
    if (hold) std::this_thread::sleep_for(wait + std::chrono::milliseconds(500));
    ::close(conn);
  });
  SystemClock clock;
  Outcome r = SocketBrokerClient(clock, {.socketPath = path, .responseWait = wait})
                  .call({1, "socket_owners", "", ""});
  server.join();
  ::close(listener);
  ::unlink(path.c_str());
  // The ok: prefix keeps a successful output apart from the failure texts it is compared with.
  return r.ok ? "ok:" + r.output : r.output;
}

TEST(BrokerClientTest, SegmentedAnswerIsTakenWholeWithinItsBounds) {
  testing::TempDir dir;
  // 3000 rows encode to more than three full messages, so whole has at least four segments.
  std::string output = encodeSocketOwners(ownerTable(3000));
  std::string message = encodeBrokerResponse({1, true, output}, kSocketOwnersResponseLimit);
  ASSERT_GT(message.size(), 3 * kResponseLimit);
  std::vector<std::string> whole;
  // Full-size segments except possibly the last, each within the per-message limit.
  for (size_t at = 0; at < message.size(); at += kResponseLimit)
    whole.push_back(message.substr(at, kResponseLimit));
  // 32 full segments reach exactly 1 MiB, so the extra one-byte segment puts the answer one byte
  // past it.
  std::vector<std::string> overLimit(32, std::string(kResponseLimit, ' '));
  overLimit.push_back(" ");
  struct Case {
    const char* what;
    std::vector<std::string> segments;
    bool hold;
    std::string want;
  };
  const Case cases[] = {
      {"every segment, then the close", whole, false, "ok:" + output},
      {"the close halfway",
       {whole.begin(), whole.begin() + 2},
       false,
       std::string(kInvalidResponse)},
      {"one byte past 1 MiB", overLimit, false, std::string(kInvalidResponse)},
      {"a segment over 32 KiB",
       {message.substr(0, kResponseLimit + 1)},
       false,
       std::string(kInvalidResponse)},
      {"the rest never comes",
       {whole.begin(), whole.begin() + 1},
       true,
       std::string(kResponseTimedOut)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = answerWithSegments(dir.file("broker.sock"), c.segments, c.hold,
                                         std::chrono::milliseconds(300));
    // Sizes are compared first and only 200 characters are printed, so a mismatch does not dump a
    // megabyte.
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want) << got.substr(0, 200);
  }
}

}  // namespace
}  // namespace qv::broker
