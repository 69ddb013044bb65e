// The "/logs" route: a signed controller asks for a log source and a line
// count and gets the log text as plain text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/request_auth.h"
#include "diagnostics/log_reader.h"
#include "http/http_types.h"

namespace qv::diagnostics {

inline constexpr long long kDefaultLogLines = 200;

// `lines` as asked, or 200 when it does not parse or lies outside 1 to 5,000.
long long requestedLogLines(const std::optional<std::string>& value);

// "/logs" behind the read wrapper; only a signed controller gets an answer.
std::vector<api::Route> logRoutes(LogReaderOptions options, api::AuthServices services);

}  // namespace qv::diagnostics
