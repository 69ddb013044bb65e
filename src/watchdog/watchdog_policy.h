// The watchdog policy: what the service watchdog checks, how often, and how
// far it may escalate. It lives in "watchdog.json" in the state directory, is
// hardened when loaded and validated when a controller replaces it; one
// store holds the policy in force and a generation that every replacement
// increments, so a cycle running on an older policy stops before it acts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/audit_sink.h"
#include "core/state_health.h"
#include "core/state_writer.h"
#include "json/json.h"

namespace qv::watchdog {

inline constexpr std::string_view kWatchdogFileName = "watchdog.json";
inline constexpr int kWatchdogSchema = 4;
inline constexpr size_t kMaxWatches = 64;
inline constexpr std::string_view kTooManyWatches = "too many watches (maximum 64)";

// One watched service check. The defaults named in the comments apply where
// the value is used; the stored policy keeps the 0.
struct Watch {
  std::string service;  // compared trimmed and lower-cased
  std::string check;    // kind, compared trimmed and lower-cased; empty: "service"
  std::string target;
  int64_t failures = 0;      // 0: 3
  int64_t restartLimit = 0;  // 0: 3
  bool rebootOnFail = false;
  int64_t graceSec = 0;    // 0: 20
  int64_t expectCode = 0;  // 0: any status below 500
  std::string dbUser;      // empty: "qv_watchdog"
  std::string dbAdminCredential;
  bool tailErrorLog = false;
  std::string tlsFingerprint;
  bool allowInsecureTLS = false;  // legacy; refused by validation, cleared on load

  bool operator==(const Watch&) const = default;
};

struct LockupGuard {
  bool ssh = false;
  int64_t sshPort = 0;  // 0: 22
  bool network = false;
  std::vector<std::string> networkTargets;
  int64_t failMinutes = 0;  // 0: 10

  bool operator==(const LockupGuard&) const = default;
};

struct KeychainGuardPolicy {
  bool restore = false;
  bool operator==(const KeychainGuardPolicy&) const = default;
};

struct Watchdog {
  int64_t schema = 0;
  bool enabled = false;
  int64_t intervalSec = 0;   // 0 (or below 10): 30
  int64_t minRebootSec = 0;  // 0: 1800
  std::vector<Watch> watches;
  std::optional<LockupGuard> lockup;
  std::optional<KeychainGuardPolicy> keychain;

  bool operator==(const Watchdog&) const = default;
};

// The policy the agent falls back to when its file cannot be used:
// schema 4, disabled, no watches, no lockup guard, no keychain policy.
Watchdog disabledWatchdog();

// The record as JSON, keys in the order of the record; `schema`,
// `dbAdminCredential`, `tlsFingerprint`, a false `allowInsecureTLS`, a zero
// `sshPort` / `failMinutes`, empty `networkTargets` and an absent lockup
// guard or keychain policy are left out.
Json watchdogJson(const Watchdog& policy);

// The content of "watchdog.json": two-space indentation, no final line feed.
std::string encodeWatchdogFile(const Watchdog& policy);

// A controller's policy: exactly one JSON value, nothing but space after it,
// exact key names and no unknown key at any level. kInvalid otherwise.
Result<Watchdog> decodeWatchdogRequest(std::string_view body);

// A stored or configured policy (keys matched regardless of case, unknown
// keys ignored; null is the zero policy). kInvalid for a value of the wrong
// shape or type.
Result<Watchdog> decodeWatchdog(const Json& value);
Result<Watchdog> decodeWatchdogFile(std::string_view text);

// The configuration's initial policy (`Config.initWatchdog`). One that does
// not decode gives disabledWatchdog() and marks the "config" store invalid.
Watchdog initialWatchdog(const Json& initial, StateHealth& health);

// The policy in force and its generation, taken together.
struct PolicyCycle {
  std::shared_ptr<const Watchdog> policy;  // never null; never modified once installed
  uint64_t generation = 0;
};

// What the cycle reads of the policy store (tests give it a fixed policy).
class WatchdogPolicySource {
 public:
  virtual ~WatchdogPolicySource() = default;
  virtual PolicyCycle cycle() const = 0;
  // True when the policy in force is enabled and still has `generation`:
  // every recovery step asks first, so a replaced or disabled policy stops
  // the cycle that was running on it.
  virtual bool current(uint64_t generation) const = 0;
};

}  // namespace qv::watchdog
