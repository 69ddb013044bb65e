/*
 * Implements the lockup guard's probes with raw sockets, a replaceable dial and a command runner.
 * sshBannerOK opens a non-blocking loopback connection through connectLoopback and waitFor, then
 * reads the greeting against a single deadline. networkReachable starts one jthread per host, and
 * each thread runs targetReachable: it dials host:port, or falls back to hostReachable's fixed
 * ports and a ping. The threads report into a shared ResultQueue while the caller waits up to the
 * answer limit. Threads still running after a check stay in running_ until the next check or the
 * destructor joins them.
 */
#include "watchdog/lockup_guard_probes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <utility>

#include "base/unique_fd.h"
#include "core/host_port.h"
#include "core/text.h"
#include "watchdog/health_probes.h"

namespace qv::watchdog {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

constexpr size_t kBannerBuffer = 255;
constexpr size_t kBannerNeeded = 4;
constexpr int kHostPorts[] = {53, 443, 80};

// Time left until the deadline in whole milliseconds, clamped to 0 once the deadline has passed,
// so poll is never given a negative (infinite) timeout.
int millisLeft(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool waitFor(int fd, short events, Deadline deadline) {
  while (true) {
    int left = millisLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, left);
    // An interrupted poll retries with the remaining time recomputed, so a signal neither ends the
    // wait early nor stretches it past the deadline.
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// A non-blocking connection to the loopback address of `family`; `error` is
// 0 when it opened.
UniqueFd connectLoopback(int family, int port, std::chrono::milliseconds timeout, int& error) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  UniqueFd sock(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) {
    error = errno;
    return {};
  }
  // A loopback connect can complete at once; otherwise the non-blocking socket reports
  // EINPROGRESS, and the outcome is read once the socket turns writable.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    error = 0;
    return sock;
  }
  if (errno != EINPROGRESS) {
    error = errno;
    return {};
  }
  if (!waitFor(sock.get(), POLLOUT, std::chrono::steady_clock::now() + timeout)) {
    error = ETIMEDOUT;
    return {};
  }
  socklen_t len = sizeof error;
  // After the socket turns writable, SO_ERROR holds the connect result: 0 on success, or a code
  // such as ECONNREFUSED, which the caller checks before trying IPv6.
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error != 0) return {};
  return sock;
}

// What the probes of one network check report into. Probes outlive the
// check that started them, so each holds the queue too.
struct ResultQueue {
  std::mutex mutex;
  std::condition_variable changed;
  size_t reachable = 0;
  size_t unreachable = 0;
};

std::string withPort(std::string_view host, int port) {
  bool v6 = host.find(':') != std::string_view::npos;
  std::string out = v6 ? "[" + std::string(host) + "]" : std::string(host);
  return out + ":" + std::to_string(port);
}

}  // namespace

bool isConnRefused(int error) {
  return error == ECONNREFUSED;
}

bool lockupDialReachable(std::string_view address, std::chrono::milliseconds timeout) {
  int error = tcpDial(address, timeout);
  // Success or refusal counts as reachable; any other error from tcpDial, such as a time-out,
  // counts as unreachable.
  return error == 0 || isConnRefused(error);
}

bool sshBannerOK(int port, const LockupProbeLimits& limits) {
  // Out-of-range ports fail before any socket opens, because the 16-bit cast would wrap them
  // (65536 would become 0).
  if (port < 1 || port > 65535) return false;
  int error = 0;
  UniqueFd sock = connectLoopback(AF_INET, port, limits.sshConnect, error);
  // IPv6 is tried only after an IPv4 refusal; a time-out or any other IPv4 error ends the probe.
  if (!sock && isConnRefused(error))
    sock = connectLoopback(AF_INET6, port, limits.sshConnect, error);
  if (!sock) return false;
  const Deadline deadline = std::chrono::steady_clock::now() + limits.sshBanner;
  char buffer[kBannerBuffer];
  size_t got = 0;
  // Keeps reading until at least four bytes have arrived. One read may fill up to the whole
  // 255-byte buffer, but only the first four bytes are compared.
  while (got < kBannerNeeded) {
    if (!waitFor(sock.get(), POLLIN, deadline)) return false;
    ssize_t n = ::read(sock.get(), buffer + got, sizeof buffer - got);
    // EAGAIN after a ready poll is a spurious wake-up, and the retry goes back through waitFor
    // under the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return std::string_view(buffer, got).starts_with("SSH-");
}

SystemLockupProbes::SystemLockupProbes(CommandRunner& runner, LockupProbeLimits limits,
                                       std::string procRoot)
    : runner_(runner),
      limits_(limits),
      procRoot_(std::move(procRoot)),
      dial_([timeout = limits.dial](std::string_view address) {
        return lockupDialReachable(address, timeout);
      }) {}

SystemLockupProbes::~SystemLockupProbes() {
  std::lock_guard lock(runningMutex_);
  // Clearing the jthreads joins them before runner_, dial_ and the other members they reach
  // through `this` are destroyed.
  running_.clear();  // joins
}

void SystemLockupProbes::setDial(Dial dial) {
  dial_ = std::move(dial);
}

bool SystemLockupProbes::sshBannerOK(int port) {
  return watchdog::sshBannerOK(port, limits_);
}

std::string SystemLockupProbes::gateway() {
  return platform::readDefaultGateway(procRoot_);
}

bool SystemLockupProbes::hostReachable(std::string_view host, bool allowPing) {
  for (int port : kHostPorts) {
    // Ports are tried in the order 53, 443, 80, and the first one that answers ends the loop, so a
    // host answering on 53 costs only one dial.
    if (dial_(withPort(host, port))) return true;
  }
  if (!allowPing) return false;
  // The "--" stops a host that starts with '-' from being read as a ping option; "-c 1 -W 2" sends
  // one echo and waits at most two seconds.
  return runner_.runBoundedArgv("ping", {"-c", "1", "-W", "2", "--", std::string(host)}).success;
}

bool SystemLockupProbes::targetReachable(std::string_view target, bool allowPing) {
  auto hp = splitHostPort(target);
  if (hp && !hp->host.empty() && validPort(hp->port)) return dial_(target);
  // A bare IPv6 address has colons but no port.
  return hostReachable(target, allowPing);
}

void SystemLockupProbes::reapFinished() {
  // Probes of earlier checks are bounded (dials, one ping); waiting for them
  // here keeps the thread count at one check's worth.
  std::vector<std::jthread> previous;
  {
    std::lock_guard lock(runningMutex_);
    // Swapping under the lock and joining outside it keeps runningMutex_ free while the previous
    // probes finish.
    previous.swap(running_);
  }
  previous.clear();
}

bool SystemLockupProbes::networkReachable(std::string_view gateway,
                                          const std::vector<std::string>& targets) {
  reapFinished();
  std::vector<std::string> hosts;
  for (const std::string& target : targets) {
    std::string_view t = trimSpace(target);
    if (!t.empty()) hosts.emplace_back(t);
  }
  if (!trimSpace(gateway).empty()) hosts.emplace_back(trimSpace(gateway));
  // Blank targets and a blank gateway add no probe, so an all-blank input returns false without
  // starting any thread.
  if (hosts.empty()) return false;

  // The queue is shared with every probe so that it outlives this call when the wait times out
  // first.
  auto queue = std::make_shared<ResultQueue>();
  {
    std::lock_guard lock(runningMutex_);
    for (std::string& host : hosts) {
      running_.emplace_back([this, queue, host = std::move(host)] {
        bool reachable = targetReachable(host, true);
        std::lock_guard resultLock(queue->mutex);
        ++(reachable ? queue->reachable : queue->unreachable);
        queue->changed.notify_all();
      });
    }
  }
  std::unique_lock lock(queue->mutex);
  queue->changed.wait_for(lock, limits_.answer, [&] {
    // hosts.size() still counts the moved-from entries. For example, with three hosts reporting
    // unreachable, unreachable, then reachable, the wait ends at the third report.
    return queue->reachable > 0 || queue->unreachable == hosts.size();
  });
  // On a time-out, probes still running count as unreachable; their late reports only change a
  // queue that no one reads.
  return queue->reachable > 0;
}

}  // namespace qv::watchdog
