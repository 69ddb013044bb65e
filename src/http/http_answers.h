// The two answer shapes every handler and wrapper uses: a JSON value with a
// trailing newline, or a short plain-text sentence for refusals and errors.
#pragma once

#include <string_view>

#include "http/http_types.h"
#include "json/json.h"

namespace qv::api {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// Status 200, Content-Type "application/json", the canonical encoding and "\n".
void writeJSON(HttpResponse& res, const Json& value);

// The error convention: the status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", body the message and "\n".
void writeError(HttpResponse& res, int status, std::string_view message);

// The standard not-found answer for paths outside the route table.
void writeNotFound(HttpResponse& res);

}  // namespace qv::api
