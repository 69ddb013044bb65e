/*
 * Fills a response either as JSON or as a plain-text error; each body ends in a newline, and
 * setHeader replaces any earlier Content-Type.
 */
#include "http/http_answers.h"

namespace qv::api {

void writeJSON(HttpResponse& res, const Json& value) {
  res.status = 200;
  res.setHeader("Content-Type", kJsonContentType);
  res.body = encodeJson(value);
  res.body += '\n';
}

void writeError(HttpResponse& res, int status, std::string_view message) {
  res.status = status;
  res.setHeader("Content-Type", kTextContentType);
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body.assign(message);
  res.body += '\n';
}

void writeNotFound(HttpResponse& res) {
  writeError(res, 404, "404 page not found");
}

}  // namespace qv::api
