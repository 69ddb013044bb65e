// Notifier targets and the stored notification policy ("autoalert.json", with
// the `autonomous` flag). Every target passes one check, so no credentials sit
// in a URL and plain http stays on the local network.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/audit_sink.h"
#include "core/config.h"
#include "core/state_health.h"
#include "core/state_writer.h"
#include "json/json.h"

namespace qv::monitor {

inline constexpr std::string_view kAutoAlertFileName = "autoalert.json";
inline constexpr size_t kMaxStoredNotifiers = 16;
inline constexpr size_t kMaxNotifierURL = 2048;
inline constexpr size_t kMaxNotifierPriority = 32;

struct AutoAlert {
  bool autonomous = false;
  // Absent when none are stored (written as null); an empty list stays one.
  std::optional<std::vector<Notifier>> notifiers;
};

// Kind trimmed and lower-cased, URL and priority trimmed (the URL text is kept
// as written, never re-serialised). kInvalid with the refusal's text.
Result<Notifier> normalizedNotifier(const Notifier& notifier);

// At most 16 targets, each normalised; the first refusal is returned as is.
Result<AutoAlert> normalizedAutoAlert(const AutoAlert& policy);

// Keys "autonomous", "notifiers"; each target "kind", "url", "priority".
Json autoAlertJson(const AutoAlert& policy);

// The policy from a JSON value (keys matched without regard to case, unknown
// keys ignored, null is the empty policy). kInvalid for any other shape.
Result<AutoAlert> decodeAutoAlert(const Json& value);
// The same from the first JSON value of a request body.
Result<AutoAlert> decodeAutoAlertRequest(std::string_view body);

// The stored policy, in memory under one lock that is also held while the
// file is written, so memory never runs ahead of the file and two changes are
// serialised. Degradation is reported as the "notifiers" entry of StateHealth.
class NotifierPolicy {
 public:
  NotifierPolicy(std::string stateDir, StateWriter& writer, StateHealth& health, AuditSink& audit);
  NotifierPolicy(const NotifierPolicy&) = delete;
  NotifierPolicy& operator=(const NotifierPolicy&) = delete;

  // Start-up: a missing, unreadable or invalid file leaves the policy empty
  // and not autonomous (the last two recorded as "unreadable" / "invalid").
  void load();
  AutoAlert get() const;

  // Normalised, written, installed and audited ("notifiers_config") in that
  // order. A refused policy (kInvalid) touches nothing; a failed write keeps
  // the previous policy in memory and on disk and is recorded "unavailable".
  Status set(const AutoAlert& requested);

 private:
  const std::string path_;
  StateWriter& writer_;
  StateHealth& health_;
  AuditSink& audit_;
  mutable std::mutex mutex_;
  AutoAlert current_;
};

}  // namespace qv::monitor
