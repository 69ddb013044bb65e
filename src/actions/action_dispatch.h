// The "/action" route and the short, fixed list of interventions behind it:
// each operation code checks the capability policy, runs its one operation
// and is audited. Service actions are limited to the managed catalogue and
// four verbs; everything that needs root goes to the privilege broker.
#pragma once

#include "base/outcome.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/caps_policy.h"
#include "actions/privilege_broker_client.h"
#include "actions/reboot_control.h"
#include "http/http_types.h"
#include "core/config.h"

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

// What the dispatcher reaches outside itself; tests replace each one.
struct ActionDeps {
  std::function<Caps()> caps;  // default: getCaps()
  std::function<Outcome(const broker::BrokerRequest&)>
      broker;       // default: callBroker
  AuditSink audit;  // default: the process-wide trail
};

class ActionDispatcher {
 public:
  explicit ActionDispatcher(ActionDeps deps = {});

  // One operation after the role checks; the capability policy is read once.
  Outcome runActionFrom(const ActionReq& req, std::string_view remoteAddr);
  // The catalogue-limited service action (also the watchdog's restart path).
  Outcome serviceAction(std::string_view service, std::string_view verb);
  // A privileged command line, mapped onto the broker's fixed operations.
  Outcome runPrivilegedArgv(std::string_view name, const std::vector<std::string>& args);

  void handle(api::HttpRequest& req, api::HttpResponse& res);

 private:
  Outcome serviceMutation(std::string_view service, std::string_view verb);
  Outcome callBroker(const broker::BrokerRequest& request);

  ActionDeps deps_;
};

// The process-wide dispatcher (real policy, broker and trail).
ActionDispatcher& actionDispatcher();
void handleAction(api::HttpRequest& req, api::HttpResponse& res);

}  // namespace qv
