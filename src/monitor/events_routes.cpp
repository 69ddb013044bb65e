/*
 * Builds the one "/events" route: its handler copies the store's recent list and writes each event
 * through eventJson, oldest first.
 */
#include "monitor/events_routes.h"

#include "http/http_answers.h"
#include "json/json.h"

namespace qv::monitor {

std::vector<api::Route> eventRoutes(EventStore& store, api::AuthServices services) {
  // Captures the store by reference, so the store must outlive the returned route.
  api::Handler handler = [&store](api::HttpRequest&, api::HttpResponse& res) {
    Json events = Json::array();
    for (const auto& e : store.recent()) events.push_back(eventJson(e));
    Json answer = Json::object();
    answer["schema"] = 1;
    answer["events"] = std::move(events);
    api::writeJSON(res, answer);
  };
  return {api::protectedRoute("/events", std::move(handler), api::RouteAccess::kRead, services)};
}

}  // namespace qv::monitor
