#include "watchdog/peer_watchdog_routes.h"

#include <string_view>
#include <utility>

#include "http/http_answers.h"

namespace qv::watchdog {
namespace {

constexpr std::string_view kBadJson = "bad json";
constexpr std::string_view kPersistFailed = "could not persist peer watchdog policy";

}  // namespace

void answerPeerWatchdog(PeerWatchdogStore& store, api::HttpRequest& req, api::HttpResponse& res) {
  // Any other method reads the policy.
  if (req.method == "POST") {
    auto requested = decodePeerWatchdogRequest(req.body);
    if (!requested) {
      // A list past its maximum is named as validation names it.
      api::writeError(res, 400, requested.error().is(ErrorKind::kTooLarge) ? requested.error().message : kBadJson);
      return;
    }
    if (auto st = store.set(std::move(*requested)); !st) {
      // A refusal names the broken rule; a failed write says no more than that.
      if (st.error().is(ErrorKind::kInvalid)) {
        api::writeError(res, 400, st.error().message);
      } else {
        api::writeError(res, 500, kPersistFailed);
      }
      return;
    }
  }
  api::writeJSON(res, peerWatchdogAnswerJson(store.get()));
}

std::vector<api::Route> peerWatchdogRoutes(PeerWatchdogStore& store, const api::AuthServices& services) {
  std::vector<api::Route> routes;
  routes.push_back(api::protectedRoute(
      "/peer-watchdog",
      [&store](api::HttpRequest& req, api::HttpResponse& res) { answerPeerWatchdog(store, req, res); },
      api::RouteAccess::kChange, services));
  return routes;
}

}  // namespace qv::watchdog
