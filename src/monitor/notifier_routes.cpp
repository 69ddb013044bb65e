#include "monitor/notifier_routes.h"

#include <string_view>

#include "http/http_answers.h"

namespace qv::monitor {
namespace {

constexpr std::string_view kBadJson = "bad json";
constexpr std::string_view kPersistFailed = "could not persist notification policy";

}  // namespace

void answerNotifiers(NotifierPolicy& policy, api::HttpRequest& req, api::HttpResponse& res) {
  // Any other method reads the policy.
  if (req.method == "POST") {
    auto requested = decodeAutoAlertRequest(req.body);
    // Too many targets are refused while decoding, and answered as the policy refuses them below.
    if (!requested && requested.error().is(ErrorKind::kTooLarge)) {
      api::writeError(res, 500, kPersistFailed);
      return;
    }
    if (!requested) {
      api::writeError(res, 400, kBadJson);
      return;
    }
    // A refused target answers as a failed write does: the policy was not stored.
    if (auto st = policy.set(*requested); !st) {
      api::writeError(res, 500, kPersistFailed);
      return;
    }
  }
  api::writeJSON(res, autoAlertJson(policy.get()));
}

std::vector<api::Route> notifierRoutes(NotifierPolicy& policy, api::AuthServices services) {
  std::vector<api::Route> routes;
  routes.push_back(api::protectedRoute(
      "/notifiers",
      [&policy](api::HttpRequest& req, api::HttpResponse& res) {
        answerNotifiers(policy, req, res);
      },
      api::RouteAccess::kChange, services));
  return routes;
}

}  // namespace qv::monitor
