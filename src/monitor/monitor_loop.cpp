#include "monitor/monitor_loop.h"

#include <algorithm>

#include "core/config.h"

namespace qv::monitor {
namespace {

// Raised and cleared conditions reach people; anything else stays on the lists.
bool notifiable(const Event& e) {
  return e.cleared || e.severity == "warning" || e.severity == "critical";
}

}  // namespace

MonitorLoop::MonitorLoop(MetricsCollector& collector, Evaluator& evaluator, EventStore& store,
                         IngestPusher& pusher, EventNotifier& notifier, Clock& clock,
                         MonitorSettings settings)
    : BackgroundService("monitor", clock),
      collector_(collector),
      evaluator_(evaluator),
      store_(store),
      pusher_(pusher),
      notifier_(notifier),
      settings_(std::move(settings)) {}

MonitorLoop::~MonitorLoop() {
  stop();
}

bool MonitorLoop::wanted(const std::vector<std::string>& modes) {
  return modesInclude(modes, "reporter") || modesInclude(modes, "autonomous");
}

bool MonitorLoop::hasMode(std::string_view mode) const {
  return modesInclude(settings_.modes, mode);
}

std::chrono::nanoseconds MonitorLoop::interval() const {
  // The upper clamp only keeps the conversion to nanoseconds defined.
  constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
  int64_t sec =
      std::clamp<int64_t>(settings_.intervalSec, kMinMonitorInterval.count(), kMaxSeconds);
  return std::chrono::seconds(sec);
}

void MonitorLoop::runOnce(std::stop_token stop) {
  MetricsSnapshot snapshot = collector_.collectMetrics();
  std::vector<Event> events = evaluator_.evaluate(snapshot);
  store_.append(events);
  // At shutdown the new events are on the lists already; the push and the
  // notifications, which may each wait for a remote party, are given up.
  if (stop.stop_requested()) return;

  bool pushed = false;
  if (hasMode("reporter") && settings_.controlURLSet) {
    PendingBatch batch = store_.pendingForPush();
    // A failure leaves the batch pending for the next cycle's push; it is
    // reported nowhere else.
    if (pusher_.pushIngest(snapshot, batch.events)) {
      store_.acknowledge(batch.marker);
      pushed = true;
    }
  }

  bool autonomous = hasMode("autonomous") || notifier_.storedAutonomous();
  if (!autonomous || pushed) return;
  for (const auto& e : events) {
    if (stop.stop_requested()) return;
    if (notifiable(e)) notifier_.notifyAll(e);
  }
}

}  // namespace qv::monitor
