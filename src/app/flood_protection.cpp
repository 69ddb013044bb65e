/*
 * Creates both budgets on the heap and hands the server hooks into them, which is why the result
 * must outlive the server.
 */
#include "app/flood_protection.h"

namespace qv {

std::unique_ptr<FloodProtection> installFloodProtection(api::HttpServer& server, Clock& clock) {
  auto protection = std::make_unique<FloodProtection>(clock);
  server.setConnectionHook(protection->connections.hook());
  server.setRequestWrapper(api::rateLimitAgentRequests(protection->requests, clock));
  return protection;
}

}  // namespace qv
