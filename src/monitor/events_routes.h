// The "/events" route: the recent event list as {"schema":1,"events":[...]},
// the same answer for every method, behind the read wrapper.
#pragma once

#include <vector>

#include "api/request_auth.h"
#include "http/http_types.h"
#include "monitor/event_store.h"

namespace qv::monitor {

std::vector<api::Route> eventRoutes(EventStore& store, api::AuthServices services);

}  // namespace qv::monitor
