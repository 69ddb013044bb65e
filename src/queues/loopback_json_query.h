// One GET to a broker's HTTP administration interface on 127.0.0.1, decoded
// as JSON: no credentials, no proxy, no redirect, 4 s for the whole exchange
// and at most 256 KiB of answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "json/json.h"

namespace qv::queues {

inline constexpr std::chrono::milliseconds kLoopbackQueryLimit{4000};
// Bytes read of an answer body; a body of this size or more is refused.
inline constexpr size_t kLoopbackBodyLimit = 262145;

// GET http://127.0.0.1:{port}{path}?{query, keys in order, percent-encoded}.
// Returns "" with `target` set, or why it failed: the transport's error,
// "HTTP {status}" for a status outside 200 to 299, "response too large", or
// the decoding error.
std::string loopbackJSONQuery(int port, std::string_view path,
                              const std::map<std::string, std::string>& query, Json& target);

}  // namespace qv::queues
