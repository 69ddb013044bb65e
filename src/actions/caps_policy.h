// The capability policy: the host-local switchboard of what the agent may do
// (ordinary actions, reboots, self-updates). A controller changes it, but
// every flag stays at or below the ceiling the configuration grants; the
// policy lives in "caps.json" and in memory under one lock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/audit_sink.h"
#include "core/config.h"
#include "json/json.h"

namespace qv {

inline constexpr std::string_view kCapsFileName = "caps.json";

// The stored form: three keys, two-space indentation, no trailing newline.
std::string encodeCapsFile(const Caps& caps);
Json capsJson(const Caps& caps);
// Each flag of `wanted` limited by the matching flag of `ceiling`.
Caps limitCaps(const Caps& wanted, const Caps& ceiling);

// The flags a change asks for, read from the first JSON value of `body`
// (unknown keys ignored, a missing flag is off, JSON null turns all off).
// kInvalid when that value is not JSON, not an object or has a wrong type.
Result<Caps> decodeCapsRequest(std::string_view body);

class CapsPolicy {
 public:
  explicit CapsPolicy(AuditSink& audit);

  // Start-up: the stored policy through `ceiling`; all off when the file is
  // missing, unreadable or not the record.
  void load(const std::string& stateDir, const Caps& ceiling);
  Caps get() const;
  Caps ceiling() const;

  // The requested flags through the ceiling, stored, applied and audited in
  // that order under the policy lock. On a failed write nothing changes and
  // nothing is audited.
  Status set(const Caps& requested);

 private:
  Status save(const Caps& caps);

  mutable std::mutex mutex_;
  std::string stateDir_;
  Caps ceiling_;
  Caps current_;
  AuditSink& audit_;
};

}  // namespace qv
