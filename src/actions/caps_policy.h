// The capability policy: the host-local switchboard of what the agent may do
// (ordinary actions, reboots, self-updates). A controller changes it through
// "/caps", but every flag stays at or below the ceiling the configuration
// grants; the policy lives in "caps.json" and in memory under one lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "http/http_types.h"
#include "core/config.h"
#include "base/result.h"
#include "json/json.h"

namespace qv {

inline constexpr std::string_view kCapsFileName = "caps.json";
inline constexpr std::string_view kCapsPersistFailed = "could not persist capability policy";

// The stored form: three keys, two-space indentation, no trailing newline.
std::string encodeCapsFile(const Caps& caps);
Json capsJson(const Caps& caps);
// Each flag of `wanted` limited by the matching flag of `ceiling`.
Caps limitCaps(const Caps& wanted, const Caps& ceiling);

using AuditSink = std::function<void(std::string_view op, std::string_view target,
                                     std::string_view result, bool ok)>;

class CapsPolicy {
 public:
  // `audit` defaults to the process-wide trail.
  explicit CapsPolicy(AuditSink audit = {});

  // Start-up: the stored policy through `ceiling`; all off when the file is
  // missing, unreadable or not the record.
  void load(const std::string& stateDir, const Caps& ceiling);
  Caps get() const;
  Caps ceiling() const;

  // A POST: the requested flags through the ceiling, stored, applied and
  // audited in that order under the policy lock.
  Status set(const Caps& requested);

  // The "/caps" route (behind the mutating-route wrapper).
  void handle(api::HttpRequest& req, api::HttpResponse& res);

 private:
  Status save(const Caps& caps);

  mutable std::mutex mutex_;
  std::string stateDir_;
  Caps ceiling_;
  Caps current_;
  AuditSink audit_;
};

// The process-wide policy.
CapsPolicy& capsPolicy();
void loadCaps(const Config& config);
Caps getCaps();
void handleCaps(api::HttpRequest& req, api::HttpResponse& res);

// The first JSON value of a request body, as a standard decoder reads it
// (what follows that value is not looked at).
Result<Json> decodeFirstJsonValue(std::string_view body);

}  // namespace qv
