// "/dependencies": the nginx and live-connection answers (GET) and the two
// digest queries that link hosts (read-only POST), one request at a time.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/request_auth.h"
#include "dependencies/runtime_dependencies.h"
#include "http/http_types.h"

namespace qv::dependencies {

struct DependencyRouteOptions {
  std::vector<std::string> nginxCandidates;  // the first that exists is read
  std::vector<std::string> nginxLinkFolders;  // where resolved includes may also lie
  std::function<bool()> nginxAvailable;       // whether the executable is installed
};

// The host's own: the nginx candidates (QVWARDEN_NGINX_CONF), Debian's
// module folder and the search-path lookup of "nginx".
DependencyRouteOptions dependencyRouteOptionsFromEnvironment();

// The GET source: "nginx" for an empty query; nullopt unless the query is
// exactly one "source" key with one value.
std::optional<std::string> dependencySourceFromQuery(std::string_view rawQuery);

class DependencyRouteHandler {
 public:
  // `runtime` must outlive the handler.
  DependencyRouteHandler(RuntimeDependencyCollector& runtime, DependencyRouteOptions options);

  // The whole route: the slot, then GET or POST.
  void handleDependencies(api::HttpRequest& req, api::HttpResponse& res);
  // The POST half (called with the slot held).
  void handleRemoteDependencyQuery(api::HttpRequest& req, api::HttpResponse& res);

 private:
  RuntimeDependencyCollector& runtime_;
  DependencyRouteOptions options_;
  // The classifier reads whole socket tables: a second request is refused, not queued.
  std::mutex slot_;
};

// Behind the read wrapper (observers may GET; the POST queries need a signed
// controller). `runtime` must outlive the server.
std::vector<api::Route> dependencyRoutes(RuntimeDependencyCollector& runtime,
                                         DependencyRouteOptions options,
                                         api::AuthServices services);

}  // namespace qv::dependencies
