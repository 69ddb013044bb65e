// The local audit trail: one JSON line per policy change, action or recovery
// step in "actions.log" (two generations of 4 MiB at most), each record made
// durable before the append returns. The trail is evidence, never a gate:
// callers do not look at its outcome; failures make it report itself unhealthy.
//
//   AuditTrail trail(clock, stateDir);                   // the agent owns one
//   trail.append("key_enroll", keyID, label, true);      // stores take it as an AuditSink&
//   AuditTrailInfo info = trail.info(trail.logPath());   // for the metrics snapshot
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/audit_sink.h"
#include "core/clock.h"
#include "base/result.h"
#include "json/json.h"

namespace qv {

inline constexpr std::string_view kAuditFileName = "actions.log";
inline constexpr std::string_view kAuditPreviousSuffix = ".1";
inline constexpr int64_t kAuditGenerationBytes = 4'194'304;
inline constexpr int64_t kAuditMaxBytes = 2 * kAuditGenerationBytes;
inline constexpr size_t kAuditRecordMaxBytes = 4096;
inline constexpr size_t kAuditOpLimit = 64;
inline constexpr size_t kAuditTargetLimit = 256;
inline constexpr size_t kAuditResultLimit = 512;

inline constexpr std::string_view kAuditBadFraming = "invalid audit record size or framing";
inline constexpr std::string_view kAuditNotRegular = "audit path is not a regular file";
inline constexpr std::string_view kAuditWriteFailedLine = "qvwarden: action audit trail write failed";

struct AuditTrailInfo {
  bool healthy = true;
  uint64_t failureCount = 0;
  std::string lastFailureAt;  // RFC 3339 with nanoseconds; empty before the first failure
  int64_t bytes = 0;
  int64_t maxBytes = kAuditMaxBytes;

  Json toJson() const;  // `lastFailureAt` left out when empty
};

// Trims Unicode white space, turns control characters and DEL into spaces and
// cuts to `limit` code points plus "…".
std::string boundedAuditField(std::string_view text, size_t limit);

// The first line of a command's output as a result text (tab and DEL kept).
std::string auditSummary(std::string_view output);

// The serialised record: {"ok":..,"op":..,"result":..,"target":..,"ts":..} with
// every field bounded; may exceed the record limit, which the append refuses.
std::string auditRecord(std::string_view op, std::string_view target, std::string_view result,
                        bool ok, Clock::WallTime at);

class AuditTrail final : public AuditSink {
 public:
  AuditTrail(Clock& clock, std::string stateDir);

  std::string logPath() const;

  // Appends a record to "actions.log" in the state directory; logs a
  // failure and otherwise carries on.
  void append(std::string_view op, std::string_view target, std::string_view result,
              bool ok) override;

  // The serialised, bounded append; every failure is counted.
  Status appendBoundedAuditRecord(const std::string& path, std::string_view record);

  AuditTrailInfo info(const std::string& path);

 private:
  Status appendLocked(const std::string& path, std::string_view record);

  Clock& clock_;
  mutable std::mutex mutex_;  // a leaf: nothing else is taken while it is held
  const std::string stateDir_;
  bool attempted_ = false;
  bool healthy_ = true;
  uint64_t failureCount_ = 0;
  std::string lastFailureAt_;
};

}  // namespace qv
