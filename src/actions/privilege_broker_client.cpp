#include "actions/privilege_broker_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "actions/privilege_broker_server.h"

namespace qv::broker {
namespace {

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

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

}  // namespace

Outcome callBroker(const BrokerRequest& request, const BrokerClientOptions& options) {
  if (std::string refusal = validateBrokerRequest(request); !refusal.empty())
    return {std::move(refusal), false};
  std::string path = options.socketPath.empty() ? brokerSocketPath() : options.socketPath;
  Clock& clock = options.clock != nullptr ? *options.clock : systemClock();

  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path) ||
      path.find('\0') != std::string::npos) {
    return refused(kPathUnavailable);
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  int connected = -1;
  for (int attempt = 0; attempt < kConnectAttempts && connected < 0; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return refused(kConnectionRefused);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      connected = fd;
      break;
    }
    int err = errno;
    ::close(fd);
    // Not there yet, no listener behind a stale path, or every slot taken: wait and retry.
    if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN && err != EINTR)
      return refused(kConnectionRefused);
    if (attempt + 1 < kConnectAttempts) clock.sleepFor(kConnectRetryDelay);
  }
  if (connected < 0) return refused(kUnavailable);
  Socket sock(connected);

  if (!serverIsRoot(sock.fd())) return refused(kIdentityFailed);

  auto wait = std::chrono::duration_cast<std::chrono::microseconds>(options.responseWait);
  timeval tv{static_cast<time_t>(wait.count() / 1'000'000),
             static_cast<suseconds_t>(wait.count() % 1'000'000)};
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
      ::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    return refused(kNegotiationFailed);
  }

  std::string message = encodeBrokerRequest(request);
  if (message.empty() || message.size() > kRequestLimit) return refused(kRequestInvalid);
  ssize_t sent;
  do {
    sent = ::send(sock.fd(), message.data(), message.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(message.size())) return refused(kRequestFailed);

  std::string buffer(kResponseLimit + 1, '\0');
  iovec iov{buffer.data(), buffer.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    n = ::recvmsg(sock.fd(), &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return refused(kResponseTimedOut);
  if (n <= 0 || (msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > kResponseLimit) {
    return refused(kInvalidResponse);
  }
  auto response = decodeBrokerResponse(std::string_view(buffer.data(), static_cast<size_t>(n)));
  if (!response || response->schema != kProtocolSchema) return refused(kInvalidResponse);
  return {std::move(response->output), response->ok};
}

}  // namespace qv::broker
