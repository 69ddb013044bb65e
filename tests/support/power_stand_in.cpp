/*
 * Runs a one-request-per-connection HTTP listener on a background thread. The constructor binds
 * and listens, and only then starts serve(), which polls, reads each request up to its
 * Content-Length, records method, target, Authorization and body, and answers a fixed 200 with
 * "{}". The destructor sets stopping_ and joins; serve notices within one 100 ms poll. requests()
 * copies the record list under the mutex shared with serve.
 */
#include "support/power_stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qv::testing {
namespace {

constexpr size_t kRequestLimit = 65536;

// Matches the name case-insensitively at the start of any line after the first, then skips spaces
// after the colon; "content-length: 12" gives "12". The value runs to the next CRLF or the end of
// head; empty when no line matches.
std::string headerValue(const std::string& head, const std::string& name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (strncasecmp(head.c_str() + at, (name + ":").c_str(), name.size() + 1) == 0) {
      size_t start = at + name.size() + 1;
      while (start < head.size() && head[start] == ' ') ++start;
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return "";
}

}  // namespace

std::string enterNetworkNamespace(const std::string& name) {
  UniqueFd ns(::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns) return "open namespace " + name + ": " + std::strerror(errno);
  // setns moves only the calling thread, which must then construct the PowerStandIn.
  if (::setns(ns.get(), CLONE_NEWNET) != 0) return std::string("setns: ") + std::strerror(errno);
  return "";
}

PowerStandIn::PowerStandIn(const std::string& address, uint16_t port) {
  listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 16) != 0) {
    error_ = "listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    // No thread is started on failure; the destructor's joinable check covers that.
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

PowerStandIn::~PowerStandIn() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<PowerRequest> PowerStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void PowerStandIn::serve() {
  while (!stopping_) {
    pollfd p{listener_.get(), POLLIN, 0};
    // The 100 ms timeout bounds how long shutdown waits; timeouts and errors both loop back to
    // check stopping_.
    if (::poll(&p, 1, 100) <= 0) continue;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    // A client that stops sending makes read fail after two seconds, so one stalled connection
    // cannot block the loop.
    timeval limit{2, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string data;
    char buffer[4096];
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    while (data.size() < kRequestLimit) {
      ssize_t n = ::read(conn.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        // Computed once the head is complete: head end, plus 4 for the blank line, plus
        // Content-Length (0 when absent); headEnd 100 with length 12 wants 116 bytes.
        wanted = headEnd + 4 + std::strtoul(headerValue(data.substr(0, headEnd), "Content-Length").c_str(), nullptr, 10);
      }
      if (headEnd != std::string::npos && data.size() >= wanted) break;
    }
    // A connection that closed or timed out before the blank line is dropped with no record and no
    // answer.
    if (headEnd == std::string::npos) continue;
    const std::string head = data.substr(0, headEnd);
    const std::string line = head.substr(0, head.find("\r\n"));
    PowerRequest request;
    request.method = line.substr(0, line.find(' '));
    // The target lies between the first and last space: "GET /rpc?on=1 HTTP/1.1" gives
    // "/rpc?on=1".
    const size_t targetAt = line.find(' ') + 1;
    request.target = line.substr(targetAt, line.rfind(' ') - targetAt);
    request.authorization = headerValue(head, "Authorization");
    // Everything after the head, which can be shorter than Content-Length when reading stopped
    // early.
    request.body = data.substr(headEnd + 4);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)::write(conn.get(), answer.data(), answer.size());
  }
}

}  // namespace qv::testing
