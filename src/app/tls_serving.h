// Serving every configured endpoint: one loop per endpoint that keeps
// retrying a listener that cannot open yet (an interface that comes up late)
// every 15 seconds with throttled notices, so one missing address never
// keeps the others from serving.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/http_server.h"
#include "core/clock.h"
#include "base/result.h"

namespace qv {

inline constexpr std::chrono::seconds kListenRetryInterval{15};

// Receives one complete notice line (standard error in the agent).
using NoticeSink = std::function<void(std::string_view line)>;

// Serves one endpoint until a graceful shutdown or `stop`; returns the
// server-closed result. Listener failures never end it.
Status serveTLSOn(api::EndpointServer& server, const std::string& endpoint, Clock& clock,
                  const NoticeSink& notice, std::stop_token stop);

// Starts serveTLSOn for every endpoint of `listen` (the server's own address
// when there is none) and returns the first result. The loops keep running
// detached, so `server` must outlive them: it lives until the process ends.
Status serveTLS(api::EndpointServer& server, const std::string& listen, Clock& clock,
                NoticeSink notice, std::stop_token stop);

}  // namespace qv
