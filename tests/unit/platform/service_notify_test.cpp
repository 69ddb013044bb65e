// The service-manager datagram, received on a real Unix socket as systemd
// would receive it, for both socket address forms.
#include "platform/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/temp_dir.h"

namespace qv::platform {
namespace {

// Clears NOTIFY_SOCKET and INVOCATION_ID for the test and, when destroyed, puts back their prior
// values or unsets them.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }

 private:
  // An empty optional records an unset variable, kept apart from one set to an empty string.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Binds a datagram socket at `name` (a path, or "@x" for the abstract namespace).
int bindReceiver(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract name has its leading @ replaced by a NUL, and the length covers only the name
  // bytes. A path gets one more byte for its terminating NUL, already zero from addr{}.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@')
    addr.sun_path[0] = '\0';
  else
    len += 1;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  // A two-second receive timeout makes a lost datagram fail the test instead of hanging it.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

TEST(ServiceNotify, DatagramReachesTheServiceManagerSocket) {
  EnvGuard env;
  testing::TempDir dir;
  for (const std::string& name :
       {dir.file("notify.sock"), "@qv-notify-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    int fd = bindReceiver(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    // NOTIFY_SOCKET alone is enough for runsAsService.
    EXPECT_TRUE(runsAsService());
    ASSERT_TRUE(notifyServiceManager("READY=1"));
    ASSERT_TRUE(notifyServiceManager("STOPPING=1"));
    char buf[64];
    for (const char* expected : {"READY=1", "STOPPING=1"}) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), expected);
    }
    ::close(fd);
  }
}

TEST(ServiceNotify, OutsideTheServiceManager) {
  EnvGuard env;
  EXPECT_FALSE(runsAsService());
  EXPECT_TRUE(notifyServiceManager("READY=1"));  // nobody to tell
  ::setenv("INVOCATION_ID", "0123", 1);
  EXPECT_TRUE(runsAsService());
  ::setenv("NOTIFY_SOCKET", "relative/path", 1);
  // A relative socket path makes the send report failure, unlike having no socket at all.
  EXPECT_FALSE(notifyServiceManager("READY=1"));
}

}  // namespace
}  // namespace qv::platform
