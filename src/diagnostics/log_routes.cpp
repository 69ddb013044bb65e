/*
 * Builds the "/logs" route. The handler checks for a signed administrator before it reads any
 * query value. It then answers status 200 with plain text, because readLog returns refusals and
 * failures as text rather than as errors.
 */
#include "diagnostics/log_routes.h"

#include <utility>

#include "core/text.h"
#include "diagnostics/log_paths.h"
#include "http/http_answers.h"

namespace qv::diagnostics {
namespace {

api::Handler logsHandler(LogReaderOptions options) {
  return [options = std::move(options)](api::HttpRequest& req, api::HttpResponse& res) {
    api::Denial denied = api::signedAdministratorDenied(req);
    if (denied.status != 0) {
      api::writeError(res, denied.status, denied.message);
      return;
    }
    std::string source = req.queryValue("source").value_or("");
    // A missing or empty source reads the system journal.
    if (source.empty()) source = "os";
    std::string text = readLog(source, requestedLogLines(req.queryValue("lines")), options);
    res.status = 200;
    res.setHeader("Content-Type", api::kTextContentType);
    res.body = std::move(text);
  };
}

}  // namespace

// For example, "50" gives 50. A missing value, "abc", "0", or a number above kMaxLogLines gives
// kDefaultLogLines.
long long requestedLogLines(const std::optional<std::string>& value) {
  if (!value) return kDefaultLogLines;
  auto parsed = parseInt64(*value);
  if (!parsed || *parsed < 1 || *parsed > static_cast<int64_t>(kMaxLogLines))
    return kDefaultLogLines;
  return *parsed;
}

std::vector<api::Route> logRoutes(LogReaderOptions options, api::AuthServices services) {
  std::vector<api::Route> routes;
  routes.push_back(api::protectedRoute("/logs", logsHandler(std::move(options)),
                                       api::RouteAccess::kRead, services));
  return routes;
}

}  // namespace qv::diagnostics
