/*
 * Serves the stored receipt as JSON on a protected read route: a method other than GET gives 405,
 * a read error 503, and no receipt file 404.
 */
#include "update/update_routes.h"

#include "http/http_answers.h"

namespace qv::update {

std::vector<api::Route> updateRoutes(UpdateReceipts& receipts, api::AuthServices services) {
  // The handler captures receipts by reference, so receipts must outlive the returned routes.
  auto handler = [&receipts](api::HttpRequest& req, api::HttpResponse& res) {
    if (req.method != "GET") {
      api::writeError(res, 405, "GET only");
      return;
    }
    auto receipt = receipts.read();
    if (!receipt) {
      api::writeError(res, 503, "update receipt unavailable");
      return;
    }
    if (!*receipt) {
      api::writeError(res, 404, "no update receipt");
      return;
    }
    api::writeJSON(res, (*receipt)->toJson());
  };
  return {api::protectedRoute("/update-receipt", std::move(handler), api::RouteAccess::kRead,
                              services)};
}

}  // namespace qv::update
