// Readiness under a service manager: a client that connects the moment
// "READY=1" arrives is never refused, start after start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/agent_process.h"
#include "support/free_port.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The notify socket a service manager would own: one datagram socket.
class NotifyListener {
 public:
  // bound() is true only when both socket and bind succeed, so the test can stop before it starts
  // any agent.
  explicit NotifyListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // With a 10-second receive timeout, receive() returns "" instead of blocking for good when the
    // agent never sends.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifyListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  bool bound() const { return bound_; }
  // The next datagram, "" after 10 seconds without one.
  std::string receive() {
    char buf[512];
    // Each recv takes one whole datagram; one longer than 512 bytes would be cut short.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// A plain TCP connect to 127.0.0.1:port: 0 when accepted, else the errno.
int connectError(uint16_t port) {
  // Each call opens its own socket and closes it before returning, so fifty starts leave no
  // descriptors behind.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // errno is read straight after connect, before close can change it; ECONNREFUSED here means
  // nothing was listening yet.
  int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(ServiceReadiness, ListeningTheMomentReadyArrives) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  NotifyListener notify(dir.file("notify.sock"));
  ASSERT_TRUE(notify.bound());
  // One port serves all fifty starts, so each start must bind the port that the previous one
  // released.
  testing::AgentSettings settings{.state = dir.file("state"), .port = testing::freePort()};
  settings.env = {"NOTIFY_SOCKET=" + dir.file("notify.sock")};
  const auto argv = testing::agentArgv(settings);
  const auto env = testing::agentEnvironment(settings);

  constexpr int kStarts = 50;
  int refused = 0;
  // Repeating the start fifty times gives a race between READY=1 and the listening socket many
  // chances to show.
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    auto agent = testing::RunningProcess::start(argv, env);
    ASSERT_NE(agent, nullptr);
    ASSERT_EQ(notify.receive(), "READY=1") << agent->err();
    // The connect comes immediately after READY=1; any refusal means readiness was announced
    // before the listener was open.
    if (int error = connectError(settings.port); error != 0) {
      ++refused;
      ADD_FAILURE() << "connect right after READY=1: " << std::strerror(error);
    }
    ASSERT_TRUE(agent->sendSignal(SIGTERM));
    // The same listener gets both messages of each start, and STOPPING=1 must come before the
    // process exits.
    EXPECT_EQ(notify.receive(), "STOPPING=1");
    auto ended = agent->wait(10s);
    ASSERT_TRUE(ended);
    // Each start must end with status 0 after SIGTERM before the next one binds the port.
    ASSERT_EQ(ended->status, 0) << ended->err;
  }
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace qv
