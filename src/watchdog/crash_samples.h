// Crash samples: per service or program, how often it terminated in the last
// ten minutes, as one source saw it. On this platform the service manager's
// own records are the source: systemd logs "unit failed" (PID 1) for every
// failure, restarted or not, and systemd-coredump logs every core dump. Only
// those trusted senders count, since any local user can write the other
// journal fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace qv::watchdog {

inline constexpr std::string_view kServiceSource = "systemd-service";
inline constexpr std::string_view kCrashReportSource = "crash-reports";
// Where a sample came from, so a failed query keeps that origin's loops.
inline constexpr std::string_view kJournalOrigin = "journal";
inline constexpr std::string_view kCompanionOrigin = "companion";
inline constexpr std::chrono::seconds kCrashWindow{600};

inline constexpr std::string_view kUnitFailedMessageID = "d9b373ed55a64feb8242e02dbe79a49c";
inline constexpr std::string_view kCoredumpMessageID = "fc2e22bc6ee647b6b90729ab34a250b1";

struct CrashSample {
  std::string source;  // kServiceSource or kCrashReportSource
  std::string name;
  int64_t recent = 0;  // terminations in the window
  std::string detail;  // an extra sentence for the event, may be empty
  std::string origin;  // kJournalOrigin or kCompanionOrigin

  bool operator==(const CrashSample&) const = default;
};

// The crash reporters themselves never count ("ReportCrash", "systemd-coredump",
// "WerFault", with or without ".exe").
bool crashReporterName(std::string_view name);

// The journal query's arguments: "unit failed" from PID 1 or a core dump,
// since now - 600 s, only the fields the parser reads (a core stored in the
// journal stays out of the output).
std::vector<std::string> crashJournalArgs(Clock::WallTime now, const std::string& journalDirectory);

// journalctl's JSON lines into samples, in ascending key order. `--since`
// only seeks, so entries stamped outside [now - 600 s, now] are dropped here.
std::vector<CrashSample> parseJournalCrashSamples(std::string_view output, Clock::WallTime now);

}  // namespace qv::watchdog
