/*
 * Serves "/watchdog". A POST is decoded strictly, validated, stamped with the current schema,
 * saved through the store and audited; then, as for any other method, the policy in force and its
 * lockup status are answered. A POST that fails answers 400 or 500, and the stored policy stays as
 * it was.
 */
#include "watchdog/watchdog_routes.h"

#include <string>
#include <string_view>
#include <utility>

#include "http/http_answers.h"
#include "watchdog/watchdog_validation.h"

namespace qv::watchdog {
namespace {

constexpr std::string_view kBadJson = "bad json";
constexpr std::string_view kPersistFailed = "could not persist watchdog policy";
constexpr std::string_view kAuditOp = "watchdog_config";

}  // namespace

void answerWatchdog(WatchdogPolicyStore& store, const LockupStatusSource& lockupStatus,
                    AuditSink& audit, api::HttpRequest& req, api::HttpResponse& res) {
  // Any other method reads the policy.
  if (req.method == "POST") {
    auto requested = decodeWatchdogRequest(req.body);
    if (!requested) {
      // A list past its maximum is named as validation names it.
      api::writeError(res, 400, requested.error().is(ErrorKind::kTooLarge) ? requested.error().message : kBadJson);
      return;
    }
    if (auto valid = validateWatchdog(*requested); !valid) {
      api::writeError(res, 400, valid.error().message);
      return;
    }
    // Whatever schema the request named, the stored policy carries kWatchdogSchema (4), and
    // allowInsecureTLS is cleared on every watch.
    requested->schema = kWatchdogSchema;
    for (Watch& w : requested->watches) w.allowInsecureTLS = false;
    // Built before the move into the store; for example "enabled=true watches=2".
    const std::string result = std::string("enabled=") + (requested->enabled ? "true" : "false") +
                               " watches=" + std::to_string(requested->watches.size());
    if (auto st = store.set(std::move(*requested)); !st) {
      api::writeError(res, 500, kPersistFailed);
      return;
    }
    // Audited only after a successful save, so a failed set leaves no audit entry.
    audit.append(kAuditOp, "", result, true);
  }
  // The answer reads the store again rather than echoing the request, so it shows what is actually
  // in force.
  const Watchdog policy = store.get();
  api::writeJSON(res, watchdogResponse(policy, lockupStatus(policy)));
}

std::vector<api::Route> watchdogRoutes(WatchdogPolicyStore& store, LockupStatusSource lockupStatus,
                                       AuditSink& audit, const api::AuthServices& services) {
  std::vector<api::Route> routes;
  routes.push_back(api::protectedRoute(
      "/watchdog",
      [&store, &audit, lockupStatus = std::move(lockupStatus)](api::HttpRequest& req,
                                                               api::HttpResponse& res) {
        answerWatchdog(store, lockupStatus, audit, req, res);
      },
      api::RouteAccess::kChange, services));
  return routes;
}

}  // namespace qv::watchdog
