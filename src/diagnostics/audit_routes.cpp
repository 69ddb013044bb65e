/*
 * Serves "/audit" as a read-access protected route. The handler answers 200 with the audit text,
 * but only for a signed administrator.
 */
#include "diagnostics/audit_routes.h"

#include <utility>

#include "http/http_answers.h"

namespace qv::diagnostics {

std::vector<api::Route> auditRoutes(CommandRunner& runner, AuditSettings settings,
                                    api::AuthServices services) {
  // settings is moved into the handler, while runner is held by reference, which is why it must
  // outlive the server.
  api::Handler handler = [&runner, settings = std::move(settings)](api::HttpRequest& req,
                                                                   api::HttpResponse& res) {
    api::Denial denied = api::signedAdministratorDenied(req);
    // A nonzero status is a refusal, and the report is never built.
    if (denied.status != 0) {
      api::writeError(res, denied.status, denied.message);
      return;
    }
    res.status = 200;
    res.setHeader("Content-Type", api::kTextContentType);
    res.body = runAudit(runner, settings);
  };
  std::vector<api::Route> routes;
  routes.push_back(
      api::protectedRoute("/audit", std::move(handler), api::RouteAccess::kRead, services));
  return routes;
}

}  // namespace qv::diagnostics
