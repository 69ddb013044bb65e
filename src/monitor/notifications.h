// Delivery of events to people: the configuration's notifier targets, then
// the stored policy's, each sent synchronously through the outbound HTTP
// client, target after target, with no queue or retry (failures are ignored).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/config.h"
#include "core/http_client.h"
#include "monitor/event.h"
#include "monitor/event_notifier.h"
#include "monitor/notifier_policy.h"

namespace qv::monitor {

// "✅ Resolved: {kind} on {name}" for a cleared event, else "{mark} {name}: {kind}"
// with "🚨" for severity "critical" and "⚠️" for any other.
std::string notificationTitle(const Event& event, std::string_view agentName);

// POST of the detail as plain text with the headers Title, Priority (when set)
// and Tags. kInvalid when a header value holds CR, LF or another control
// character: it would let the agent name inject headers, so it is never sent.
Result<OutboundRequest> ntfyRequest(const Notifier& target, const Event& event,
                                    std::string_view agentName);

// POST of {"agent","event","host","title"} as application/json.
OutboundRequest webhookRequest(const Notifier& target, const Event& event,
                               std::string_view agentName, std::string_view agentID);

struct NotificationSettings {
  std::vector<Notifier> configNotifiers;  // fixed for the process lifetime
  std::string agentName;                  // the configured `Name`
  std::string agentID;
};

class Notifications final : public EventNotifier {
 public:
  Notifications(NotificationSettings settings, NotifierPolicy& policy, HttpClient& client);

  bool storedAutonomous() const override;
  void notifyAll(const Event& event) override;

  // Configuration targets first, then stored ones, each normalised; a target
  // that fails the check is skipped without a message.
  std::vector<Notifier> allNotifiers() const;

 private:
  NotificationSettings settings_;
  NotifierPolicy& policy_;
  HttpClient& client_;
};

}  // namespace qv::monitor
