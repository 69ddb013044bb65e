/*
 * Keeps each endpoint served despite listener failures. serveTLSOn loops through listen, serve and
 * retry, and returns only a server-closed failure, on a stop request or when the server reports
 * itself closed. ServingLoops runs one such loop per endpoint on its own jthread. Under one mutex
 * it records the first loop result and whether endpoint 0 has made its first listen attempt.
 * waitFirst and waitFirstAttempt block on the shared condition variable until those are set.
 */
#include "app/tls_serving.h"

#include "core/listen_policy.h"

namespace qv {
namespace {

constexpr int kNoticeEvery = 20;

Status serverClosed() {
  return fail(ErrorKind::kClosed, std::string(api::kServerClosed));
}

}  // namespace

Status serveTLSOn(api::EndpointServer& server, const std::string& endpoint, Clock& clock,
                  const NoticeSink& notice, std::stop_token stop,
                  const AttemptSink& firstAttempt) {
  int failures = 0;
  bool attempted = false;
  for (;;) {
    if (stop.stop_requested()) return serverClosed();
    auto listener = server.listen(endpoint);
    // The first-attempt signal fires once, after the first listen returns, whether it bound or
    // failed, and before any failure notice.
    if (!attempted) {
      attempted = true;
      if (firstAttempt) firstAttempt();
    }
    if (!listener) {
      if (api::isServerClosed(listener.error())) return serverClosed();
      // Notices go out on failures 0, 20, 40 and so on. With the 15-second retry, a persistent
      // failure is reported about every five minutes.
      if (failures % kNoticeEvery == 0) {
        notice("qvwarden: can't listen on " + endpoint + " yet (" + listener.error().message +
               "); retrying\n");
      }
      ++failures;
      if (!clock.sleepFor(kListenRetryInterval, stop)) return serverClosed();
      continue;
    }
    if (failures > 0) notice("qvwarden: now listening on " + endpoint + "\n");
    Status served = server.serve(*listener);
    if (!served && api::isServerClosed(served.error())) return served;
    std::string why = served ? std::string("listener ended") : served.error().message;
    notice("qvwarden: listener " + endpoint + " stopped (" + why + "); retrying\n");
    // Resetting the count after a served listener ends makes the next listen failure notify at
    // once.
    failures = 0;
    if (!clock.sleepFor(kListenRetryInterval, stop)) return serverClosed();
  }
}

ServingLoops::ServingLoops(api::EndpointServer& server, Clock& clock, NoticeSink notice)
    : server_(server), clock_(clock), notice_(std::move(notice)) {}

ServingLoops::~ServingLoops() { stop(); }

void ServingLoops::start(const std::string& listen) {
  std::vector<std::string> endpoints = agentListenAddresses(listen);
  // When no endpoint is parsed, the server's own address is used, so start() runs at least one
  // loop.
  if (endpoints.empty()) endpoints.push_back(server_.address());
  for (size_t i = 0; i < endpoints.size(); ++i) {
    AttemptSink attempted;
    // Only endpoint 0 signals its first attempt. Any loop ending also satisfies waitFirstAttempt
    // through first_.
    if (i == 0) {
      attempted = [this] {
        std::lock_guard lock(mutex_);
        attempted_ = true;
        ended_.notify_all();
      };
    }
    loops_.emplace_back([this, endpoint = endpoints[i], attempted](std::stop_token stop) {
      Status status = serveTLSOn(server_, endpoint, clock_, notice_, stop, attempted);
      std::lock_guard lock(mutex_);
      // Only the earliest-ending loop's status is kept; results of loops that end later are
      // dropped.
      if (!first_) {
        first_ = std::move(status);
        ended_.notify_all();
      }
    });
  }
}

std::optional<Status> ServingLoops::waitFirst(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ended_.wait_for(lock, timeout, [&] { return first_.has_value(); });
  return first_;
}

bool ServingLoops::waitFirstAttempt(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, timeout, [&] { return attempted_ || first_.has_value(); });
}

void ServingLoops::stop() {
  for (auto& loop : loops_) loop.request_stop();
  // Destroying each jthread joins it, after the stop requests above have woken any retry sleep.
  loops_.clear();  // joins
}

}  // namespace qv
