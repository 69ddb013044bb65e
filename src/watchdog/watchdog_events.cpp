#include "watchdog/watchdog_events.h"

#include <string>

#include "core/state_files.h"
#include "core/text.h"
#include "core/time_text.h"

namespace qv::watchdog {
namespace {

// Twenty digits hold any 64-bit count; the rest is room for white space.
constexpr int64_t kIssueCounterLimit = 64;

}  // namespace

WatchdogEvents::WatchdogEvents(WatchdogEventSettings settings, Clock& clock,
                               monitor::EventStore& store, monitor::EventNotifier& notifier,
                               StateHealth& health, StateWriter& writer)
    : settings_(std::move(settings)),
      clock_(clock),
      store_(store),
      notifier_(notifier),
      health_(health),
      writer_(writer) {}

void WatchdogEvents::loadIssueTotal() {
  Result<std::string> text = readPrivateRegularFileBounded(
      joinPath(settings_.stateDir, kIssueCounterFileName), kIssueCounterLimit);
  if (!text) {
    if (!text.error().notFound()) health_.setDegraded("watchdog", "unreadable");
    return;
  }
  std::optional<uint64_t> value = parseUint64(trimSpace(*text));
  if (!value) {
    health_.setDegraded("watchdog", "invalid");
    return;
  }
  std::lock_guard lock(mutex_);
  total_ = *value;
}

uint64_t WatchdogEvents::issueEventTotal() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void WatchdogEvents::raise(std::string_view severity, std::string_view kind,
                           std::string_view detail, std::string_view key) {
  monitor::Event event;
  event.schema = 1;
  event.id.append(settings_.agentID).append(":").append(kind).append(":").append(key);
  event.ts = formatRFC3339(clock_.now());
  event.kind = std::string(kind);
  event.severity = std::string(severity);
  event.detail = std::string(detail);
  event.value = 0;
  event.cleared = false;
  {
    // One lock keeps the file in step with the count when several loops
    // raise at once. A failed write leaves the count in memory only.
    std::lock_guard lock(mutex_);
    ++total_;
    (void)writer_.write(joinPath(settings_.stateDir, kIssueCounterFileName),
                        std::to_string(total_));
    store_.append(event);
  }
  // Notifiers may wait on the network; never under the lock.
  if (settings_.autonomousMode || notifier_.storedAutonomous()) notifier_.notifyAll(event);
}

}  // namespace qv::watchdog
