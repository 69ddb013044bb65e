#include "actions/privilege_broker_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "actions/privilege_broker_server.h"
#include "base/unique_fd.h"

namespace qv::broker {
namespace {

Outcome refused(std::string_view text) {
  return {std::string(text), false};
}

// Only root may serve the broker socket; anything else could be an impostor
// that bound the path first, and it must not even see the request.
bool serverIsRoot(int fd) {
  ucred peer{};
  socklen_t len = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof(peer))
    return false;
  return peer.pid > 0 && peer.uid == 0;
}

// Segments of at most kResponseLimit bytes up to the broker's close, at most
// `limit` in all, all within `wait`: the text, or the refusal as output.
Outcome readSegmentedAnswer(int fd, size_t limit, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::string answer;
  std::string buffer(kResponseLimit + 1, '\0');
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return refused(kResponseTimedOut);
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return refused(kInvalidResponse);
    if (ready == 0) return refused(kResponseTimedOut);
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 || (msg.msg_flags & MSG_TRUNC) != 0) return refused(kInvalidResponse);
    if (n == 0) break;  // the close after the last segment
    if (answer.size() + static_cast<size_t>(n) > limit) return refused(kInvalidResponse);
    answer.append(buffer.data(), static_cast<size_t>(n));
  }
  if (answer.empty()) return refused(kInvalidResponse);
  return {std::move(answer), true};
}

}  // namespace

SocketBrokerClient::SocketBrokerClient(Clock& clock, BrokerClientOptions options)
    : clock_(clock), options_(std::move(options)) {}

Outcome SocketBrokerClient::call(const BrokerRequest& request) {
  if (Status valid = validateBrokerRequest(request); !valid)
    return {std::move(valid.error().message), false};
  std::string path = options_.socketPath.empty() ? brokerSocketPath() : options_.socketPath;

  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path) ||
      path.find('\0') != std::string::npos) {
    return refused(kPathUnavailable);
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // Connected without blocking: a broker whose connection slots and backlog
  // are all taken answers EAGAIN at once instead of holding the caller in
  // connect(2) for as long as it stays full, so the attempts below bound the
  // wait (about a second) and end in "unavailable".
  UniqueFd sock;
  for (int attempt = 0; attempt < kConnectAttempts && !sock; ++attempt) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return refused(kConnectionRefused);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return refused(kConnectionRefused);
      sock = std::move(fd);
      break;
    }
    int err = errno;
    fd.reset();
    // Not there yet, no listener behind a stale path, or every slot taken: wait and retry.
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR)
      return refused(kConnectionRefused);
    if (attempt + 1 < kConnectAttempts) clock_.sleepFor(kConnectRetryDelay);
  }
  if (!sock) return refused(kUnavailable);

  if (!serverIsRoot(sock.get())) return refused(kIdentityFailed);

  auto wait = std::chrono::duration_cast<std::chrono::microseconds>(options_.responseWait);
  timeval tv{static_cast<time_t>(wait.count() / 1'000'000),
             static_cast<suseconds_t>(wait.count() % 1'000'000)};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    return refused(kNegotiationFailed);
  }

  std::string message = encodeBrokerRequest(request);
  if (message.empty() || message.size() > kRequestLimit) return refused(kRequestInvalid);
  ssize_t sent;
  do {
    sent = ::send(sock.get(), message.data(), message.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(message.size())) return refused(kRequestFailed);

  const size_t limit = brokerResponseLimit(request.op);
  std::string answer;
  if (limit == kResponseLimit) {
    std::string buffer(kResponseLimit + 1, '\0');
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
      n = ::recvmsg(sock.get(), &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return refused(kResponseTimedOut);
    if (n <= 0 || (msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > kResponseLimit) {
      return refused(kInvalidResponse);
    }
    answer.assign(buffer.data(), static_cast<size_t>(n));
  } else if (auto read = readSegmentedAnswer(sock.get(), limit, options_.responseWait); !read.ok) {
    return refused(read.output);
  } else {
    answer = std::move(read.output);
  }
  auto response = decodeBrokerResponse(answer);
  if (!response || response->schema != kProtocolSchema) return refused(kInvalidResponse);
  return {std::move(response->output), response->ok};
}

std::optional<platform::SocketOwnerTable> requestSocketOwners(BrokerClient& client) {
  BrokerRequest request;
  request.op = std::string(kOpSocketOwners);
  Outcome answer = client.call(request);
  if (!answer.ok) return std::nullopt;
  auto table = decodeSocketOwners(answer.output);
  if (!table) return std::nullopt;
  return std::move(*table);
}

}  // namespace qv::broker
