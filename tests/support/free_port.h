// A loopback TCP port that is free right now, for agents started by tests and
// load drivers. Header-only so the load drivers can use it without the test library.
//
// The port is picked below the kernel's ephemeral range, which outgoing
// connections never take: a port handed to a server that starts a moment
// later cannot meanwhile become the local end of some client's connection
// (on a busy machine thousands are open at once). Randomly, so tests running
// side by side rarely try the same one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>

namespace qv::testing {

// The first port of the ephemeral range (Linux's default when unreadable).
inline int ephemeralPortsStart() {
  int low = 32768;
  int high = 0;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

// True when nothing, listening or connected, holds 127.0.0.1:port.
inline bool loopbackPortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

inline uint16_t freePort() {
  const int end = ephemeralPortsStart();
  const int begin = end > 12000 ? end - 12000 : 1024;
  static thread_local std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pick(begin, end - 1);
  for (int i = 0; i < 500; ++i) {
    int port = pick(gen);
    if (loopbackPortFree(port)) return static_cast<uint16_t>(port);
  }
  // Everything below taken: let the kernel choose.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace qv::testing
