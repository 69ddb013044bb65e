// The headers every answer of the agent carries, refusals and not-found
// answers included, so no browser or proxy keeps or reinterprets them.
#pragma once

#include "http/http_types.h"

namespace qv::api {

// Sets Cache-Control "no-store", X-Content-Type-Options "nosniff" and
// Referrer-Policy "no-referrer".
void setSecurityHeaders(HttpResponse& res);

// The same as a wrapper: sets the headers, then runs the next step.
void securityHeaders(HttpRequest& req, HttpResponse& res, const Handler& next);

}  // namespace qv::api
