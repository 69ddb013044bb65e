// RFC 3339 UTC time text for records ("2026-12-15T18:00:00Z"), to the second
// or with nanoseconds, and its parser.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::string formatRFC3339(std::chrono::system_clock::time_point t);
// Fractional seconds with trailing zeros removed ("...T18:00:00.5Z"), none when whole.
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t);
// Accepts "Z" or a numeric offset and an optional fraction; nullopt when malformed.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

int64_t unixSeconds(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point fromUnixSeconds(int64_t seconds);

}  // namespace qv
