/*
 * Probes a local T3 Code environment over loopback: a non-blocking connect, one fixed GET, then
 * reading until the server closes or 32 KiB arrive, all bounded by deadlines. waitFor and
 * remainingMs turn each deadline into poll timeouts, and isT3EnvironmentResponse judges the
 * collected bytes.
 */
#include "metrics/t3_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/unique_fd.h"

namespace qv {
namespace {

constexpr std::string_view kRequest =
    "GET /.well-known/t3/environment HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr size_t kMaxResponse = 32768;

// Truncates to whole milliseconds, so less than one millisecond left already counts as expired.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    int ms = remainingMs(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    // An interrupted poll is retried with the time still left, not the full wait.
    if (r < 0 && errno == EINTR) continue;
    // A timeout or a poll error gives false; a readiness that is really an error shows up in the
    // following send, recv or SO_ERROR.
    return r > 0;
  }
}

}  // namespace

bool isT3EnvironmentResponse(std::string_view response) {
  return (response.starts_with("HTTP/1.1 200") || response.starts_with("HTTP/1.0 200")) &&
         response.find("\"environmentId\"") != std::string_view::npos;
}

bool t3EnvironmentIsRunning(unsigned short port) {
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto connectDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(750);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // EINPROGRESS is the normal start of a non-blocking connect; writability then means the
    // attempt ended, and SO_ERROR says whether it succeeded.
    if (errno != EINPROGRESS || !waitFor(sock.get(), POLLOUT, connectDeadline)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  // One deadline covers both sending and reading, counted from the finished connect.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1250);
  size_t sent = 0;
  while (sent < kRequest.size()) {
    if (!waitFor(sock.get(), POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a peer that already closed into an error return instead of a SIGPIPE.
    ssize_t n = ::send(sock.get(), kRequest.data() + sent, kRequest.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  std::string response;
  char buf[4096];
  while (response.size() < kMaxResponse) {
    // Running out of time before the peer closes fails the probe, even when bytes were already
    // read.
    if (!waitFor(sock.get(), POLLIN, deadline)) return false;
    ssize_t n = ::recv(sock.get(), buf, std::min(sizeof buf, kMaxResponse - response.size()), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return false;
    // A zero read is the close that Connection: close asks for.
    if (n == 0) break;
    response.append(buf, static_cast<size_t>(n));
  }
  return isT3EnvironmentResponse(response);
}

}  // namespace qv
