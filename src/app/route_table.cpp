#include "app/route_table.h"

#include "api/health_handler.h"
#include "platform/os_release.h"

namespace qv {

void installRoutes(api::HttpServer& server, const Config& config) {
  server.addRoute({.path = "/health",
                   .handler = api::makeHealthHandler({.name = config.name, .os = platform::osDescriptiveName()}),
                   .auth = {},
                   .bodyLimit = api::kDefaultBodyLimit});
}

}  // namespace qv
