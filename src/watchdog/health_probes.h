// The watchdog's health probes: one answer, healthy or not, per watch. Errors
// are never passed on and nothing is logged; every probe is bounded in time
// (name resolution included) and keeps no state between calls.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "watchdog/watchdog_effects.h"
#include "watchdog/watchdog_policy.h"

namespace qv::watchdog {

struct ProbeLimits {
  std::chrono::milliseconds http{6000};  // whole request, TLS and resolution included
  std::chrono::milliseconds tcp{4000};   // resolution and connection
};

class DatabaseProbe;

// Dispatch by the watch's kind (trimmed, lower-cased, empty meaning
// "service"): "tcp" and "http"/"https" probe the trimmed target, "service"
// asks `serviceRunning` about the watch's service, the PostgreSQL kinds ask
// the database probes (unhealthy without them); any other kind is unhealthy.
class WatchProbes final : public HealthProbe {
 public:
  explicit WatchProbes(std::function<bool(std::string_view service)> serviceRunning,
                       ProbeLimits limits = {});
  // `databases` must outlive the probes.
  WatchProbes(std::function<bool(std::string_view service)> serviceRunning,
              DatabaseProbe& databases, ProbeLimits limits = {});
  bool watchHealthy(const Watch& watch) override;

 private:
  std::function<bool(std::string_view)> serviceRunning_;
  DatabaseProbe* databases_ = nullptr;
  ProbeLimits limits_;
};

// A TCP connection to "host:port" (IPv6 hosts in brackets) opens within
// `timeout`, name resolution included; it is closed at once. Each resolved
// address is tried in turn with what is left of the time.
bool tcpReachable(std::string_view hostPort, std::chrono::milliseconds timeout);
// The same attempt, telling how it ended: 0 when it opened, else the error
// of the last address tried (ECONNREFUSED, ETIMEDOUT, ...); EINVAL for a
// target that is not host:port, EHOSTUNREACH when nothing resolved.
int tcpDial(std::string_view hostPort, std::chrono::milliseconds timeout);

// One GET of the watch's trimmed target, body closed unread, no redirect
// followed, pinned to `tlsFingerprint` when it decodes (chain and host name
// then unchecked) and verified against the system roots otherwise. Healthy
// when an answer came and: `expectCode` below 1 and the status below 500, or
// the status equal to `expectCode`.
bool httpHealthy(const Watch& watch, std::chrono::milliseconds timeout);

}  // namespace qv::watchdog
