/*
 * Serves the database history as JSON: the handler reads `since`, asks DBHistory for later points
 * and writes them with the schema, engine, sampling flag and interval, while dbHistoryRoutes wraps
 * it in read-access authentication.
 */
#include "dbtools/db_history_routes.h"

#include "core/text.h"
#include "http/http_answers.h"
#include "json/json.h"

namespace qv::dbtools {

void handleDBHistory(const DBHistory& history, api::HttpRequest& req, api::HttpResponse& res) {
  int64_t since = 0;
  // A missing or non-numeric value such as "abc" reads as 0, which returns every point.
  if (auto text = req.queryValue("since")) since = parseInt64(trimSpace(*text)).value_or(0);
  DBHistoryView view = history.since(since);
  Json points = Json::array();
  for (const auto& p : view.points) points.push_back(dbHistoryPointJson(p));
  api::writeJSON(res, Json{{"schema", 1},
                           {"engine", view.engine},
                           {"sampling", view.sampling},
                           {"intervalSec", kDBHistoryInterval.count()},
                           {"points", std::move(points)}});
}

std::vector<api::Route> dbHistoryRoutes(const DBHistory& history, api::AuthServices services) {
  // The lambda captures history by reference, so the DBHistory must outlive the routes.
  return {api::protectedRoute(
      "/dbhistory",
      [&history](api::HttpRequest& req, api::HttpResponse& res) {
        handleDBHistory(history, req, res);
      },
      api::RouteAccess::kRead, services)};
}

}  // namespace qv::dbtools
