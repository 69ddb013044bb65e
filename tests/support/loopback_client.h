// A TCP connection to a loopback port from a chosen source address (127.0.0.N),
// so one test or load driver looks like many clients to budgets that count per
// source. Header-only so the load drivers can use it without the test library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace qv::testing {

struct LoopbackClientOptions {
  std::chrono::milliseconds timeout{10'000};  // per read or write
  // Close with a reset: a driver opening thousands leaves no TIME_WAIT pile-up.
  bool resetOnClose = false;
};

// A connected socket bound to `source` (an IPv4 literal) talking to
// 127.0.0.1:`port`, or -1 (nothing left open) when it cannot bind or connect.
// The caller owns and closes the descriptor.
inline int connectFromSource(const std::string& source, uint16_t port,
                             LoopbackClientOptions options = {}) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(options.timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((options.timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (options.resetOnClose) {
    linger lg{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace qv::testing
