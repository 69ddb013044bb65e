/*
 * Sends state text to the service manager over the datagram socket that NOTIFY_SOCKET names, and
 * tells from the environment whether the process runs under a manager.
 */
#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/unique_fd.h"

namespace qv::platform {
namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

bool runsAsService() {
  return envSet("INVOCATION_ID") || envSet("NOTIFY_SOCKET");
}

Status notifyServiceManager(std::string_view state) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  // With no socket named there is no manager to tell, so this succeeds.
  if (socketPath == nullptr || *socketPath == '\0') return ok();
  std::string path(socketPath);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Because the address is zeroed first, at least one NUL stays after the copied path.
  if (path.size() >= sizeof(addr.sun_path)) return fail("NOTIFY_SOCKET path is too long");
  if (path[0] != '/' && path[0] != '@') return fail("NOTIFY_SOCKET is not a socket path");
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  // "/run/n" gives the offset plus 6 plus 1 for its NUL; "@n" turns '@' into a NUL and gives the
  // offset plus 2.
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract namespace: no terminating NUL counted
  } else {
    len += 1;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return failErrno("notify socket", errno);
  ssize_t sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&addr), len);
  if (sent < 0) return failErrno("notify service manager", errno);
  return ok();
}

}  // namespace qv::platform
