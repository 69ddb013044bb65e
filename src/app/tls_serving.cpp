#include "app/tls_serving.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/listen_policy.h"

namespace qv {
namespace {

constexpr int kNoticeEvery = 20;

Status serverClosed() {
  return fail(ErrorKind::kClosed, std::string(api::kServerClosed));
}

}  // namespace

Status serveTLSOn(api::EndpointServer& server, const std::string& endpoint, Clock& clock,
                  const NoticeSink& notice, std::stop_token stop) {
  int failures = 0;
  for (;;) {
    if (stop.stop_requested()) return serverClosed();
    auto listener = server.listen(endpoint);
    if (!listener) {
      if (api::isServerClosed(listener.error())) return serverClosed();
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
    failures = 0;
    if (!clock.sleepFor(kListenRetryInterval, stop)) return serverClosed();
  }
}

Status serveTLS(api::EndpointServer& server, const std::string& listen, Clock& clock,
                NoticeSink notice, std::stop_token stop) {
  std::vector<std::string> endpoints = agentListenAddresses(listen);
  if (endpoints.empty()) endpoints.push_back(server.address());

  struct Results {
    std::mutex mu;
    std::condition_variable ready;
    std::optional<Status> first;
  };
  auto results = std::make_shared<Results>();
  auto sink = std::make_shared<NoticeSink>(std::move(notice));
  for (const auto& endpoint : endpoints) {
    std::thread([&server, &clock, endpoint, results, sink, stop] {
      Status status = serveTLSOn(server, endpoint, clock, *sink, stop);
      std::lock_guard lock(results->mu);
      if (!results->first) {
        results->first = std::move(status);
        results->ready.notify_all();
      }
    }).detach();
  }
  std::unique_lock lock(results->mu);
  results->ready.wait(lock, [&] { return results->first.has_value(); });
  return *results->first;
}

}  // namespace qv
