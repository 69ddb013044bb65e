// The short, fixed list of interventions a controller may ask for: each
// operation code checks the capability policy, runs its one operation and is
// audited. Service actions are limited to the managed catalogue and four
// verbs; everything that needs root goes to the privilege broker.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/caps_policy.h"
#include "actions/privilege_broker_client.h"
#include "actions/reboot_control.h"
#include "base/outcome.h"
#include "base/result.h"
#include "core/audit_sink.h"

namespace qv {

inline constexpr std::string_view kRebootDisabled =
    "reboot is disabled — enable Allow actions + Allow reboot";
inline constexpr std::string_view kUpdateDisabled =
    "self-update is disabled — enable Allow updates first";
inline constexpr std::string_view kActionsDisabled = "actions are disabled";
inline constexpr std::string_view kActionsDisabledHint =
    "actions are disabled — enable Allow actions first";
inline constexpr std::string_view kOutsideBrokerProtocol =
    "operation is outside the privilege broker protocol";
inline constexpr std::string_view kNotInCatalogue =
    "service is not in Quorvane's managed application catalog";
inline constexpr std::string_view kKeychainMacOnly = "the keychain guard runs only on macOS";
inline constexpr std::string_view kRebootScheduled = "reboot scheduled";

struct ActionReq {
  std::string op;
  std::string service;
  std::string arg;
  std::string url;
  std::string sha256;
  std::string sig;
  std::string tlsFingerprint;
};

// An action request from the first JSON value of `body` (standard decoding:
// unknown keys ignored, names matched without regard to case; JSON null is
// the empty request). kInvalid when it is not JSON, not an object or a field
// has another type.
Result<ActionReq> decodeActionRequest(std::string_view body);

// Operations whose code lives in a library above this one (the watchdog's
// snooze and the companion's server-application fix). The composition root
// hands them in; one left unset answers "{op} is not available in this build".
struct ActionHooks {
  std::function<Outcome(std::string_view minutes)> snoozeReboot;
  std::function<Outcome(std::string_view argument)> serverAppFix;
};

// The self-update (a library above this one), given the request and the HTTP
// peer that asked; unset, "update" answers "update is not available in this build".
using UpdateHook = std::function<Outcome(const ActionReq& req, std::string_view remoteAddr)>;

class ActionDispatcher {
 public:
  ActionDispatcher(CapsPolicy& caps, broker::BrokerClient& broker, AuditSink& audit);

  // Set once during start-up, before any request is dispatched.
  void setHooks(ActionHooks hooks) { hooks_ = std::move(hooks); }
  void setUpdateHook(UpdateHook update) { update_ = std::move(update); }

  // One operation after the caller's role was checked, with its audit record
  // (op, "service arg" trimmed, the output's first line, ok).
  Outcome runAuditedAction(const ActionReq& req, std::string_view remoteAddr);
  // One operation, not audited; the capability policy is read once.
  Outcome runActionFrom(const ActionReq& req, std::string_view remoteAddr);
  // The catalogue-limited service action (also the watchdog's restart path).
  Outcome serviceAction(std::string_view service, std::string_view verb);
  // A privileged command line, mapped onto the broker's fixed operations.
  Outcome runPrivilegedArgv(std::string_view name, const std::vector<std::string>& args);

 private:
  Outcome serviceMutation(std::string_view service, std::string_view verb);
  Outcome callBroker(const broker::BrokerRequest& request);

  CapsPolicy& caps_;
  broker::BrokerClient& broker_;
  AuditSink& audit_;
  ActionHooks hooks_;
  UpdateHook update_;
};

}  // namespace qv
