/*
 * Adds no-store caching, nosniff and no-referrer headers to a response, either directly or as a
 * wrapper that sets them before running the next handler.
 */
#include "api/security_headers.h"

namespace qv::api {

void setSecurityHeaders(HttpResponse& res) {
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Referrer-Policy", "no-referrer");
}

void securityHeaders(HttpRequest& req, HttpResponse& res, const Handler& next) {
  setSecurityHeaders(res);
  next(req, res);
}

}  // namespace qv::api
