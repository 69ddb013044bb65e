/*
 * Decodes action requests and carries each one through the dispatcher. runAuditedAction calls
 * runActionFrom, which takes one copy of the capability policy and branches on the op string:
 * first a capability check, then one handler. Root work goes through runPrivilegedArgv or
 * serviceMutation, and both end in callBroker, which validates the request before the broker sees
 * it. Update and hook operations call functions handed in at start-up and are refused while those
 * are unset.
 */
#include "actions/action_dispatch.h"

#include <algorithm>

#include "actions/service_catalog.h"
#include "core/audit_trail.h"
#include "core/text.h"

namespace qv {
namespace {

Outcome refusal(std::string_view text) {
  return {std::string(text), false};
}

std::string notAvailable(std::string_view op) {
  return std::string(op) + " is not available in this build";
}

// Case-insensitive match of the whole list; a different count fails at once, so {"/flushdns", "x"}
// never matches {"/flushdns"}.
bool argsEqualFold(const std::vector<std::string>& args,
                   std::initializer_list<std::string_view> want) {
  if (args.size() != want.size()) return false;
  return std::equal(args.begin(), args.end(), want.begin(),
                    [](const std::string& a, std::string_view b) { return equalFoldAscii(a, b); });
}

}  // namespace

Result<ActionReq> decodeActionRequest(std::string_view body) {
  auto value = decodeFirstJsonValue(body);
  if (!value) return std::unexpected(value.error());
  ActionReq req;
  // A JSON null gives the empty request, whose empty op later falls through to "unknown op: ".
  if (value->is_null()) return req;
  if (!value->is_object()) return fail(ErrorKind::kInvalid, "action request is not a JSON object");
  ObjectReader reader(*value, DecodeMode::kLenient, "action");
  reader.field("op", req.op)
      .field("service", req.service)
      .field("arg", req.arg)
      .field("url", req.url)
      .field("sha256", req.sha256)
      .field("sig", req.sig)
      .field("tlsFingerprint", req.tlsFingerprint);
  // Any reader error, whatever its kind, is reported as kInvalid with the reader's own message.
  if (auto st = reader.finish(); !st) return fail(ErrorKind::kInvalid, st.error().message);
  return req;
}

ActionDispatcher::ActionDispatcher(CapsPolicy& caps, broker::BrokerClient& broker, AuditSink& audit)
    : caps_(caps), broker_(broker), audit_(audit) {}

Outcome ActionDispatcher::callBroker(const broker::BrokerRequest& request) {
  // The same validation the broker applies; a refusal never leaves the agent.
  if (Status valid = broker::validateBrokerRequest(request); !valid)
    return {std::move(valid.error().message), false};
  return broker_.call(request);
}

Outcome ActionDispatcher::runPrivilegedArgv(std::string_view name,
                                            const std::vector<std::string>& args) {
  broker::BrokerRequest request;
  // Only two command lines map to a broker operation: "ipconfig /flushdns" and "shutdown /r /t 0"
  // (names and flags in any case, the delay exactly "0"). Any other command line is refused
  // without a broker call.
  if (equalFoldAscii(name, "ipconfig") && argsEqualFold(args, {"/flushdns"})) {
    request.op = std::string(broker::kOpFlushDns);
  } else if (equalFoldAscii(name, "shutdown") && args.size() == 3 &&
             equalFoldAscii(args[0], "/r") && equalFoldAscii(args[1], "/t") && args[2] == "0") {
    request.op = std::string(broker::kOpReboot);
  } else {
    return {std::string(kOutsideBrokerProtocol), false};
  }
  auto r = callBroker(request);
  return {std::move(r.output), r.ok};
}

Outcome ActionDispatcher::serviceMutation(std::string_view service, std::string_view verb) {
  broker::BrokerRequest request;
  request.op = std::string(broker::kOpServiceAction);
  // Both fields pass through the broker's own normalisation before callBroker validates them.
  request.service = broker::normalizedBrokerField(service);
  request.action = broker::normalizedBrokerField(verb);
  auto r = callBroker(request);
  return {std::move(r.output), r.ok};
}

Outcome ActionDispatcher::serviceAction(std::string_view service, std::string_view verb) {
  // The verb is checked first and case-sensitively, so "Restart" is refused even for a catalogued
  // service.
  if (verb != "restart" && verb != "reload" && verb != "start" && verb != "stop") {
    return refusal("action must be restart|reload|start|stop, got: " + std::string(verb));
  }
  // The name is trimmed and lower-cased before lookup, so " Nginx " is looked up as "nginx"; the
  // catalogue's name, not the caller's, is what the broker receives.
  std::string canonical = managedCatalogueName(toLowerAscii(trimSpace(service)));
  if (canonical.empty()) return refusal(kNotInCatalogue);
  return serviceMutation(canonical, verb);
}

Outcome ActionDispatcher::runAuditedAction(const ActionReq& req, std::string_view remoteAddr) {
  Outcome outcome = runActionFrom(req, remoteAddr);
  // The target is service and arg joined by a space and then trimmed, so a request with only an op
  // audits an empty target. The record is appended on failure as well as on success.
  std::string target(trimSpace(req.service + " " + req.arg));
  audit_.append(req.op, target, auditSummary(outcome.output), outcome.ok);
  return outcome;
}

Outcome ActionDispatcher::runActionFrom(const ActionReq& req, std::string_view remoteAddr) {
  // A single copy, so every check in this call sees the same flags even if "/caps" changes the
  // policy meanwhile.
  const Caps caps = caps_.get();
  const std::string& op = req.op;
  if (op == "reboot") {
    // Reboot needs both flags; update below needs only allowUpdate, not allowActions.
    if (!caps.allowActions || !caps.allowReboot) return refusal(kRebootDisabled);
    // Answered with what the broker said: a refused reboot is never reported
    // as scheduled.
    auto r = requestedReboot([this](std::string_view name, const std::vector<std::string>& args) {
      return runPrivilegedArgv(name, args);
    });
    if (!r.ok) return {std::move(r.output), false};
    return {std::string(kRebootScheduled), true};
  }
  if (op == "update") {
    if (!caps.allowUpdate) return refusal(kUpdateDisabled);
    if (!update_) return refusal(notAvailable(op));
    return update_(req, remoteAddr);
  }
  if (op == "flush_dns") {
    if (!caps.allowActions) return refusal(kActionsDisabled);
    auto r = runPrivilegedArgv("ipconfig", {"/flushdns"});
    return {std::move(r.output), r.ok};
  }
  if (op == "ufw_reload" || op == "fail2ban_reload") {
    if (!caps.allowActions) return refusal(kActionsDisabled);
    auto r = op == "ufw_reload" ? runPrivilegedArgv("ufw", {"reload"})
                                : runPrivilegedArgv("fail2ban-client", {"reload"});
    return {std::move(r.output), r.ok};
  }
  if (op == "service_action") {
    if (!caps.allowActions) return refusal(kActionsDisabledHint);
    return serviceAction(req.service, req.arg);
  }
  if (op == "snooze_reboot" || op == "serverapp_fix") {
    if (!caps.allowActions) return refusal(kActionsDisabledHint);
    const auto& hook = op == "snooze_reboot" ? hooks_.snoozeReboot : hooks_.serverAppFix;
    if (!hook) return refusal(notAvailable(op));
    // The hook receives only req.arg; the other request fields are not passed on.
    return hook(req.arg);
  }
  if (op == "keychain_keep" || op == "keychain_restore") {
    if (!caps.allowActions) return refusal(kActionsDisabledHint);
    // These ops pass the capability check and are then always refused.
    return refusal(kKeychainMacOnly);
  }
  return refusal("unknown op: " + op);
}

}  // namespace qv
