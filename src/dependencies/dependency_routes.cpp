/*
 * Serves "/dependencies". A GET picks the nginx answer or the live-connection answer by a "source"
 * query parameter, and a POST decodes one of two digest queries. One mutex taken with try_to_lock
 * covers both methods, so while one request is handled every other gets 429 instead of waiting. A
 * POST goes through these steps in order: media type, body size, lenient source check, exact
 * decode and validation, the signed-administrator check, then collection from the runtime
 * collector. dependencyRoutes wraps one shared handler in a single read-protected route.
 */
#include "dependencies/dependency_routes.h"

#include <memory>
#include <utility>

#include "core/text.h"
#include "dependencies/dependency_query.h"
#include "dependencies/nginx_dependencies.h"
#include "http/http_answers.h"

namespace qv::dependencies {
namespace {

constexpr size_t kQueryBodyLimit = 65'536;

// Media type without its parameters, trimmed and lower-cased: "Application/JSON; charset=utf-8"
// gives "application/json".
std::string mediaType(std::string_view contentType) {
  return toLowerAscii(trimSpace(cut(contentType, ";").before));
}

}  // namespace

DependencyRouteOptions dependencyRouteOptionsFromEnvironment() {
  return DependencyRouteOptions{.nginxCandidates = nginxConfigCandidates(),
                                .nginxLinkFolders = {std::string(kDebianNginxModuleFolder)},
                                .nginxAvailable = nginxBinaryAvailable};
}

// Each "&"-separated pair is percent-decoded, and a second "source", any other key or a failed
// decode gives nullopt. Empty pairs are skipped, so "source=nginx&" gives "nginx" while "&" alone
// gives nullopt because no source was seen.
std::optional<std::string> dependencySourceFromQuery(std::string_view rawQuery) {
  if (rawQuery.empty()) return std::string("nginx");
  std::optional<std::string> source;
  for (std::string_view pair : splitText(rawQuery, "&")) {
    if (pair.empty()) continue;
    auto kv = cut(pair, "=");
    auto key = api::percentDecode(kv.before, true);
    auto value = api::percentDecode(kv.after, true);
    if (!key || !value || *key != "source" || source) return std::nullopt;
    source = std::move(*value);
  }
  return source;
}

DependencyRouteHandler::DependencyRouteHandler(RuntimeDependencyCollector& runtime,
                                               DependencyRouteOptions options)
    : runtime_(runtime), options_(std::move(options)) {}

void DependencyRouteHandler::handleDependencies(api::HttpRequest& req, api::HttpResponse& res) {
  // try_to_lock never waits: a request that arrives while another holds the slot is answered 429
  // at once.
  std::unique_lock<std::mutex> slot(slot_, std::try_to_lock);
  if (!slot.owns_lock()) {
    api::writeError(res, 429, "dependency classifier busy");
    return;
  }
  // POST is sent on before the method check, so the 405 below covers only methods other than GET
  // and POST.
  if (req.method == "POST") {
    handleRemoteDependencyQuery(req, res);
    return;
  }
  if (req.method != "GET") {
    api::writeError(res, 405, "GET or read-only POST required");
    return;
  }
  auto source = dependencySourceFromQuery(req.rawQuery);
  if (!source) {
    api::writeError(res, 400, "one source is required");
    return;
  }
  if (*source == "nginx") {
    // An empty availability function counts as nginx not installed.
    bool available = options_.nginxAvailable ? options_.nginxAvailable() : false;
    api::writeJSON(res, dependencyReceiptJson(collectNginxDependencyReceipt(
                            options_.nginxCandidates, available, options_.nginxLinkFolders)));
    return;
  }
  if (*source == "runtimeConnections") {
    api::writeJSON(res, dependencyReceiptJson(runtime_.collectRuntimeDependencyReceipt()));
    return;
  }
  api::writeError(res, 400, "unsupported dependency source");
}

void DependencyRouteHandler::handleRemoteDependencyQuery(api::HttpRequest& req,
                                                         api::HttpResponse& res) {
  if (mediaType(req.header("Content-Type").value_or("")) != "application/json") {
    api::writeError(res, 415, "application/json required");
    return;
  }
  // An empty body is refused with 413 along with an oversized one, before any JSON is parsed.
  if (req.bodyTooLarge || req.body.empty() || req.body.size() > kQueryBodyLimit) {
    api::writeError(res, 413, "invalid dependency query");
    return;
  }
  // Only picks the query type; the body is decoded again strictly below.
  auto query = decodeDependencyQuerySource(req.body);
  if (!query) {
    api::writeError(res, 400, "invalid dependency query");
    return;
  }
  if (query->source == kRemoteQuerySource) {
    RemoteConnectionDependencyRequest request;
    if (!decodeExactDependencyJSON(req.body, request).has_value() ||
        !validRemoteConnectionDependencyRequest(request)) {
      api::writeError(res, 400, "invalid remote-connection query");
      return;
    }
    // The signature check runs only for a query that is well formed and valid; a malformed one
    // gets 400 without reaching it.
    if (auto denied = api::signedAdministratorDenied(req); denied.status != 0) {
      api::writeError(res, denied.status, denied.message);
      return;
    }
    api::writeJSON(res, remoteConnectionDependencyReceiptJson(
                            runtime_.collectRemoteConnectionDependencyReceipt(
                                request.challenge, request.targets)));
    return;
  }
  if (query->source == kListenerQuerySource) {
    DependencyListenerRequest request;
    if (!decodeExactDependencyJSON(req.body, request).has_value() ||
        !validDependencyListenerRequest(request)) {
      api::writeError(res, 400, "invalid dependency-listener query");
      return;
    }
    if (auto denied = api::signedAdministratorDenied(req); denied.status != 0) {
      api::writeError(res, denied.status, denied.message);
      return;
    }
    api::writeJSON(res, dependencyListenerDigestReceiptJson(
                            runtime_.collectDependencyListenerDigestReceipt(request.challenge)));
    return;
  }
  api::writeError(res, 400, "unsupported dependency source");
}

std::vector<api::Route> dependencyRoutes(RuntimeDependencyCollector& runtime,
                                         DependencyRouteOptions options,
                                         api::AuthServices services) {
  // Shared, so every copy of the route's lambda keeps the handler and its mutex alive.
  auto handler = std::make_shared<DependencyRouteHandler>(runtime, std::move(options));
  std::vector<api::Route> routes;
  routes.push_back(api::protectedRoute(
      "/dependencies",
      [handler](api::HttpRequest& req, api::HttpResponse& res) {
        handler->handleDependencies(req, res);
      },
      api::RouteAccess::kRead, services));
  return routes;
}

}  // namespace qv::dependencies
