/*
 * Turns one event into outbound HTTP requests for each notifier target and sends them.
 * notificationTitle feeds both request builders; ntfyRequest can refuse an event whose header text
 * holds control bytes, while webhookRequest always yields a request. Notifications rebuilds its
 * target list from the configuration and from a fresh copy of the stored policy on every call,
 * normalising each target, and notifyAll walks that list, sending one request after another and
 * ignoring every outcome.
 */
#include "monitor/notifications.h"

#include <algorithm>
#include <utility>

#include "core/text.h"

namespace qv::monitor {
namespace {

constexpr std::string_view kClearedMark = "\u2705";
constexpr std::string_view kCriticalMark = "\U0001F6A8";
constexpr std::string_view kWarningMark = "\u26A0\uFE0F";

}  // namespace

std::string notificationTitle(const Event& event, std::string_view agentName) {
  std::string title;
  if (event.cleared) {
    title.append(kClearedMark).append(" Resolved: ").append(event.kind).append(" on ");
    title.append(agentName);
    return title;
  }
  title.append(event.severity == "critical" ? kCriticalMark : kWarningMark).append(" ");
  title.append(agentName).append(": ").append(event.kind);
  return title;
}

Result<OutboundRequest> ntfyRequest(const Notifier& target, const Event& event,
                                    std::string_view agentName) {
  OutboundRequest request;
  request.method = "POST";
  request.url = target.url;
  request.headers.emplace_back("Title", notificationTitle(event, agentName));
  // An empty priority adds no Priority header at all rather than an empty one.
  if (!target.priority.empty()) request.headers.emplace_back("Priority", target.priority);
  request.headers.emplace_back("Tags", event.kind);
  // The check runs after every header is built; a normalised target's priority was already
  // checked, so in practice this catches the agent name in Title and the kind in Tags.
  for (const auto& [name, value] : request.headers) {
    if (!noControlBytes(value)) {
      return fail(ErrorKind::kInvalid, "ntfy header " + name + " holds a control character");
    }
  }
  // The detail travels in the body, which no check here covers; only header values are tested.
  request.body = event.detail;
  return request;
}

OutboundRequest webhookRequest(const Notifier& target, const Event& event,
                               std::string_view agentName, std::string_view agentID) {
  Json body = Json::object();
  // The body carries both the agent ID and the name, and eventJson includes the event's id, which
  // is how a raise and its clear are paired.
  body["agent"] = agentID;
  body["event"] = eventJson(event);
  body["host"] = agentName;
  body["title"] = notificationTitle(event, agentName);
  OutboundRequest request;
  request.method = "POST";
  request.url = target.url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = encodeJson(body);
  return request;
}

Notifications::Notifications(NotificationSettings settings, NotifierPolicy& policy,
                             HttpClient& client)
    : settings_(std::move(settings)), policy_(policy), client_(client) {}

bool Notifications::storedAutonomous() const {
  // Reads a copy under the policy's lock on every call, so a change made through
  // NotifierPolicy::set counts from the next monitor cycle.
  return policy_.get().autonomous;
}

std::vector<Notifier> Notifications::allNotifiers() const {
  std::vector<Notifier> targets;
  auto add = [&targets](const Notifier& notifier) {
    // Configuration targets are normalised here on every call as well, so a bad one is skipped
    // each time without stopping the others.
    if (auto normalized = normalizedNotifier(notifier)) targets.push_back(std::move(*normalized));
  };
  for (const Notifier& notifier : settings_.configNotifiers) add(notifier);
  // One copy of the policy per call keeps the list consistent even if set runs meanwhile.
  const AutoAlert stored = policy_.get();
  if (stored.notifiers) {
    for (const Notifier& notifier : *stored.notifiers) add(notifier);
  }
  return targets;
}

void Notifications::notifyAll(const Event& event) {
  // Outcomes are ignored on purpose: there is no queue or retry, and one dead
  // target must not keep the others from their message.
  for (const Notifier& target : allNotifiers()) {
    // A normalised target is only "ntfy" or "webhook", so every target in the list takes one of
    // these two branches.
    if (target.kind == "ntfy") {
      // An ntfy target whose headers fail the control-byte check sends nothing for this event.
      if (auto request = ntfyRequest(target, event, settings_.agentName)) {
        (void)client_.send(*request);
      }
    } else if (target.kind == "webhook") {
      (void)client_.send(webhookRequest(target, event, settings_.agentName, settings_.agentID));
    }
  }
}

}  // namespace qv::monitor
