// The companion's reports: small JSON files a separate program (the
// sentinel) writes into its own directory, which the agent only reads and
// passes on in "/watchdog" (and, for the crash summary, to crash-loop
// detection). They come from another program, so a file or directory that
// anyone but root or the agent could have changed is treated as unreadable,
// and each record keeps exactly its known fields. Read per request, never cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "base/result.h"
#include "core/clock.h"
#include "json/json.h"
#include "watchdog/crash_samples.h"

namespace qv::watchdog {

inline constexpr std::string_view kSentinelDirVariable = "QVWARDEN_SENTINEL_DIR";
inline constexpr std::string_view kDefaultSentinelDir = "/var/lib/quorvane-sentinel";

inline constexpr std::string_view kSentinelStatusFile = "status.json";
inline constexpr std::string_view kKeychainReportFile = "keychain.json";
inline constexpr std::string_view kServerAppReportFile = "serverapp.json";
inline constexpr std::string_view kCrashReportFile = "crashes.json";

inline constexpr int64_t kSentinelStatusLimit = 65536;
inline constexpr int64_t kKeychainReportLimit = 262144;
inline constexpr int64_t kServerAppReportLimit = 262144;
inline constexpr int64_t kCrashReportLimit = 524288;

// The companion directory: QVWARDEN_SENTINEL_DIR, else the default.
std::string sentinelDir();
std::string sentinelDirFrom(std::string_view variable);

// One companion file, whole. kNotFound when it (or the directory) does not
// exist; any other error is "unreadable": not a regular file (a final link
// is not followed), over `limit`, no permission, or the file or its directory
// owned by someone other than root or us, or writable by group or others.
Result<std::string> readCompanionFile(const std::string& dir, std::string_view name, int64_t limit);

// The records, decoded leniently into exactly their known fields and encoded
// again in their order with the documented omissions. kInvalid when the text
// is not a JSON object or a known field has another type.
Result<Json> decodeSentinelStatus(std::string_view text);
Result<Json> decodeKeychainReport(std::string_view text);
Result<Json> decodeServerAppReport(std::string_view text);
Result<Json> decodeCrashReportSummary(std::string_view text);

// Whether the status's heartbeat lies within 3 x intervalSec (at least 120 s)
// of now, in either direction; false when it is not an RFC 3339 time.
bool sentinelHeartbeatFresh(const Json& status, Clock::WallTime now);

// {"installed", "running"} and, when a status could be read and decoded,
// every status key after them.
Json sentinelReport(const std::string& dir, Clock::WallTime now);
// The decoded report, or nullopt when it cannot be read or decoded.
std::optional<Json> readKeychainReport(const std::string& dir);
std::optional<Json> readServerAppReport(const std::string& dir);
std::optional<Json> readCrashReportSummary(const std::string& dir);

// The companion's crash summary as samples (source "crash-reports", origin
// companion): none when it cannot be read or decoded, or its `checkedAt` is
// no RFC 3339 time or lies more than 300 s before now. Crash reporters and
// empty names are skipped; a user other than root is added to the name.
std::vector<CrashSample> sentinelCrashReportSamples(const std::string& dir, Clock::WallTime now);

// The "serverapp_fix" action ("{label}|off" or "{label}|repair"): it only
// answers here; the guard it would drive runs on macOS.
Outcome serverAppAction(std::string_view argument);

}  // namespace qv::watchdog
