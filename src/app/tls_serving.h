// Serving every configured endpoint: one loop per endpoint that keeps
// retrying a listener that cannot open yet (an interface that comes up late)
// every 15 seconds with throttled notices, so one missing address never
// keeps the others from serving.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/http_server.h"
#include "core/clock.h"
#include "base/result.h"

namespace qv {

inline constexpr std::chrono::seconds kListenRetryInterval{15};

// Receives one complete notice line (standard error in the agent).
using NoticeSink = std::function<void(std::string_view line)>;

// Called once, when the first listen attempt has finished: bound (connections
// queue from then on), or failed and handed to the retry.
using AttemptSink = std::function<void()>;

// Serves one endpoint until a graceful shutdown or `stop`; returns the
// server-closed result. Listener failures never end it.
Status serveTLSOn(api::EndpointServer& server, const std::string& endpoint, Clock& clock,
                  const NoticeSink& notice, std::stop_token stop,
                  const AttemptSink& firstAttempt = {});

// One serveTLSOn loop per endpoint of `listen` (the server's own address
// when there is none), each on a thread of its own. The first result is kept;
// stop() ends the retry sleeps and joins every loop (after the server's
// shutdown, so serving loops have returned too).
class ServingLoops {
 public:
  ServingLoops(api::EndpointServer& server, Clock& clock, NoticeSink notice);
  ~ServingLoops();
  ServingLoops(const ServingLoops&) = delete;
  ServingLoops& operator=(const ServingLoops&) = delete;

  void start(const std::string& listen);
  // The first loop's result once one has ended, waiting at most `timeout`.
  std::optional<Status> waitFirst(std::chrono::milliseconds timeout);
  // Whether the first endpoint's first listen attempt has finished, waiting at
  // most `timeout`: readiness means "listening" whenever listening is possible.
  bool waitFirstAttempt(std::chrono::milliseconds timeout);
  void stop();

 private:
  api::EndpointServer& server_;
  Clock& clock_;
  NoticeSink notice_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<Status> first_;
  bool attempted_ = false;
  std::vector<std::jthread> loops_;
};

}  // namespace qv
