/*
 * Serves the two action routes. answerCaps changes the policy on POST, then answers with the
 * current flags and ceiling. answerAction decodes the request, checks the signed caller's role and
 * hands the request to the dispatcher, which writes the audit record. Failures are answered with a
 * status and a fixed text.
 */
#include "actions/action_routes.h"

#include <string_view>

#include "http/http_answers.h"
#include "json/json.h"

namespace qv {
namespace {

constexpr std::string_view kBadJson = "bad json";
constexpr std::string_view kCapsPersistFailed = "could not persist capability policy";

}  // namespace

void answerCaps(CapsPolicy& caps, api::HttpRequest& req, api::HttpResponse& res) {
  // Any other method reads the policy.
  if (req.method == "POST") {
    auto requested = decodeCapsRequest(req.body);
    if (!requested) {
      api::writeError(res, 400, kBadJson);
      return;
    }
    // When persisting fails, the answer is 500 and the policy is not echoed.
    if (auto st = caps.set(*requested); !st) {
      api::writeError(res, 500, kCapsPersistFailed);
      return;
    }
  }
  const Caps current = caps.get();
  Json out = Json::object();
  out["schema"] = 1;
  out["allowActions"] = current.allowActions;
  out["allowReboot"] = current.allowReboot;
  out["allowUpdate"] = current.allowUpdate;
  out["capabilityCeiling"] = capsJson(caps.ceiling());
  api::writeJSON(res, out);
}

void answerAction(ActionDispatcher& dispatcher, api::HttpRequest& req, api::HttpResponse& res) {
  if (req.method != "POST") {
    api::writeError(res, 405, "POST only");
    return;
  }
  // Decoding comes before the auth check, so malformed JSON answers 400 even when no auth context
  // is present.
  auto action = decodeActionRequest(req.body);
  if (!action) {
    api::writeError(res, 400, kBadJson);
    return;
  }
  if (!req.auth || !req.auth->isSigned) {
    api::writeError(res, 401, "authenticated request context missing");
    return;
  }
  // An update is the updater's one operation; everything else is a controller's.
  if (action->op == "update") {
    if (req.auth->role != "updater") {
      api::writeError(res, 403, "updater role required");
      return;
    }
  } else if (req.auth->role != "controller") {
    api::writeError(res, 403, "controller role required");
    return;
  }
  Outcome outcome = dispatcher.runAuditedAction(*action, req.remoteAddress);
  Json out = Json::object();
  out["schema"] = 1;
  out["op"] = action->op;
  // A refused operation still answers 200, with ok false and the refusal text as output.
  out["ok"] = outcome.ok;
  out["output"] = outcome.output;
  api::writeJSON(res, out);
}

std::vector<api::Route> actionRoutes(CapsPolicy& caps, ActionDispatcher& dispatcher,
                                     api::AuthServices services) {
  std::vector<api::Route> routes;
  // Both lambdas capture by reference, so caps and dispatcher must outlive the returned routes.
  routes.push_back(api::protectedRoute(
      "/caps",
      [&caps](api::HttpRequest& req, api::HttpResponse& res) { answerCaps(caps, req, res); },
      api::RouteAccess::kChange, services));
  routes.push_back(api::protectedRoute(
      "/action",
      [&dispatcher](api::HttpRequest& req, api::HttpResponse& res) {
        answerAction(dispatcher, req, res);
      },
      api::RouteAccess::kChange, services));
  return routes;
}

}  // namespace qv
