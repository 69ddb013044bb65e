// Name resolution is where a time limit is easy to lose: getaddrinfo blocks
// for as long as the resolver likes. Numeric hosts are decoded on the spot;
// names go to glibc's asynchronous resolver (getaddrinfo_a), waited for only
// until the probe's deadline. A lookup still running then cannot be stopped,
// so its record is shared between the probe and the lookup's completion
// notice, and whichever lets go last frees it.
#include "watchdog/health_probes.h"

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "core/fingerprint.h"
#include "core/host_port.h"
#include "core/http_client.h"
#include "core/text.h"
#include "watchdog/db_probes.h"

namespace qv::watchdog {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

constexpr std::string_view kNoCertificate = "TLS peer did not present a certificate";
constexpr std::string_view kPinMismatch = "TLS certificate fingerprint mismatch";
// Status line and headers of a probe's answer; the body is never read.
constexpr size_t kProbeAnswerLimit = 16u << 10;
// The addresses of one name that are tried before giving up.
constexpr size_t kMaxAddresses = 16;

std::chrono::milliseconds remaining(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// A probe target, split by the agent's one host:port rule.
struct Endpoint {
  std::string host;
  std::string port;  // decimal, without leading zeros
};

std::optional<Endpoint> endpointOf(std::string_view text) {
  auto hp = splitHostPort(text);
  if (!hp || hp->host.empty() || !validPort(hp->port)) return std::nullopt;
  return Endpoint{std::string(hp->host), std::to_string(*parseUint64(hp->port))};
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::vector<Address> copyAddresses(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* a = list; a != nullptr && out.size() < kMaxAddresses; a = a->ai_next) {
    if (a->ai_addr == nullptr || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    out.push_back(address);
  }
  return out;
}

addrinfo streamHints(int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags | AI_NUMERICSERV;
  return hints;
}

// One asynchronous lookup, held by the probe and by its completion notice.
struct PendingLookup {
  std::string host;
  std::string port;
  addrinfo hints = streamHints(0);
  gaicb request{};
  std::atomic<int> holders{2};
};

void releaseLookup(PendingLookup* lookup) {
  if (lookup->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (lookup->request.ar_result != nullptr) ::freeaddrinfo(lookup->request.ar_result);
  delete lookup;
}

void lookupFinished(sigval value) {
  releaseLookup(static_cast<PendingLookup*>(value.sival_ptr));
}

std::vector<Address> resolveName(const Endpoint& target, Deadline deadline) {
  auto* lookup = new PendingLookup;
  lookup->host = target.host;
  lookup->port = target.port;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->port.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* requests[] = {&lookup->request};
  sigevent notice{};
  notice.sigev_notify = SIGEV_THREAD;
  notice.sigev_notify_function = lookupFinished;
  notice.sigev_value.sival_ptr = lookup;
  if (::getaddrinfo_a(GAI_NOWAIT, requests, 1, &notice) != 0) {
    // glibc still sends the notice when nothing was queued, and sends none
    // when the request was queued but its notice could not be set up; the
    // record is then left to the running lookup rather than freed under it.
    releaseLookup(lookup);
    return {};
  }
  int state = EAI_INPROGRESS;
  while ((state = ::gai_error(&lookup->request)) == EAI_INPROGRESS) {
    auto left = remaining(deadline);
    if (left.count() == 0) break;
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(left.count() / 1000);
    wait.tv_nsec = static_cast<long>((left.count() % 1000) * 1'000'000);
    const gaicb* waited[] = {&lookup->request};
    (void)::gai_suspend(waited, 1, &wait);  // done, timed out or interrupted: asked again above
  }
  std::vector<Address> found;
  if (state == 0) {
    found = copyAddresses(lookup->request.ar_result);
  } else if (state == EAI_INPROGRESS && ::gai_cancel(&lookup->request) == EAI_CANCELED) {
    releaseLookup(lookup);  // taken off the queue before it ran: no notice will come
  }
  releaseLookup(lookup);
  return found;
}

std::vector<Address> resolve(const Endpoint& target, Deadline deadline) {
  addrinfo hints = streamHints(AI_NUMERICHOST);
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &list);
  if (rc == 0) {
    auto found = copyAddresses(list);
    ::freeaddrinfo(list);
    return found;
  }
  if (rc != EAI_NONAME) return {};
  return resolveName(target, deadline);
}

// 0 when the connection opened, else the error that ended it (ETIMEDOUT
// when the deadline passed first).
int connectWithin(const Address& address, Deadline deadline) {
  UniqueFd sock(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return errno;
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) ==
      0) {
    return 0;
  }
  if (errno != EINPROGRESS) return errno;
  while (true) {
    auto left = remaining(deadline);
    if (left.count() == 0) return ETIMEDOUT;
    pollfd p{sock.get(), POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

bool tcpReachable(std::string_view hostPort, std::chrono::milliseconds timeout) {
  return tcpDial(hostPort, timeout) == 0;
}

int tcpDial(std::string_view hostPort, std::chrono::milliseconds timeout) {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  auto target = endpointOf(trimSpace(hostPort));
  if (!target) return EINVAL;
  int last = EHOSTUNREACH;  // nothing resolved
  for (const Address& address : resolve(*target, deadline)) {
    if (remaining(deadline).count() == 0) return ETIMEDOUT;
    last = connectWithin(address, deadline);
    if (last == 0) return 0;
  }
  return last;
}

bool httpHealthy(const Watch& watch, std::chrono::milliseconds timeout) {
  CurlHttpClientOptions options;
  options.timeout = timeout;
  options.answerLimit = kProbeAnswerLimit;
  options.headersOnly = true;
  options.noCertificateText = std::string(kNoCertificate);
  options.pinMismatchText = std::string(kPinMismatch);
  if (auto pin = decodeFingerprint(watch.tlsFingerprint)) {
    options.pinnedLeafSha256 = fingerprintHex(*pin);
  }
  CurlHttpClient client(std::move(options));
  OutboundRequest request;
  request.method = "GET";
  request.url = std::string(trimSpace(watch.target));
  auto answer = client.send(request);
  if (!answer) return false;
  if (watch.expectCode < 1) return answer->status > 0 && answer->status < 500;
  return answer->status == watch.expectCode;
}

WatchProbes::WatchProbes(std::function<bool(std::string_view service)> serviceRunning,
                         ProbeLimits limits)
    : serviceRunning_(std::move(serviceRunning)), limits_(limits) {}

WatchProbes::WatchProbes(std::function<bool(std::string_view service)> serviceRunning,
                         DatabaseProbe& databases, ProbeLimits limits)
    : serviceRunning_(std::move(serviceRunning)), databases_(&databases), limits_(limits) {}

bool WatchProbes::watchHealthy(const Watch& watch) {
  const std::string kind = toLowerAscii(trimSpace(watch.check));
  if (kind == "tcp") return tcpReachable(watch.target, limits_.tcp);
  if (kind == "http" || kind == "https") return httpHealthy(watch, limits_.http);
  if (isPGCheck(kind)) return databases_ != nullptr && databases_->pgHealthy(watch);
  if (kind.empty() || kind == "service") {
    return serviceRunning_ && serviceRunning_(trimSpace(watch.service));
  }
  return false;
}

}  // namespace qv::watchdog
