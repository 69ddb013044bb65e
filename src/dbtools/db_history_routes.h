// "/dbhistory": the database load history for a controller's chart, a
// monitoring (read) route.
#pragma once

#include <vector>

#include "api/request_auth.h"
#include "dbtools/db_history.h"
#include "http/http_types.h"

namespace qv::dbtools {

std::vector<api::Route> dbHistoryRoutes(const DBHistory& history, api::AuthServices services);

// The handler behind the authentication wrapper: the points after the query's
// `since` (Unix seconds; missing or not a number reads 0).
void handleDBHistory(const DBHistory& history, api::HttpRequest& req, api::HttpResponse& res);

}  // namespace qv::dbtools
