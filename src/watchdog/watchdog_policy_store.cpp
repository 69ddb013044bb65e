/*
 * Holds the watchdog policy in force behind one mutex, with a generation that counts successful
 * replacements. load runs once at start-up and chooses the configured policy, the file or the
 * disabled fallback, setting the "watchdog" health to match. set writes the file before it
 * installs under the lock, so a replacement is never visible in memory before it is on disk.
 */
#include "watchdog/watchdog_policy_store.h"

#include <utility>

#include "core/state_files.h"
#include "watchdog/watchdog_validation.h"

namespace qv::watchdog {
namespace {

constexpr std::string_view kHealthKind = "watchdog";

}  // namespace

WatchdogPolicyStore::WatchdogPolicyStore(std::string stateDir, StateWriter& writer,
                                         StateHealth& health)
    : path_(joinPath(stateDir, kWatchdogFileName)),
      writer_(writer),
      health_(health),
      policy_(std::make_shared<const Watchdog>(disabledWatchdog())) {}

void WatchdogPolicyStore::install(Watchdog policy) {
  // A fresh shared record each time, so a PolicyCycle taken earlier keeps pointing at the old
  // policy unchanged.
  policy_ = std::make_shared<const Watchdog>(std::move(policy));
}

void WatchdogPolicyStore::load(const Json& initial) {
  // Decoded whether or not the file exists: it is part of the configuration,
  // whose health it reports.
  Watchdog configured = initialWatchdog(initial, health_);
  std::lock_guard lock(mutex_);
  auto text = readPrivateRegularFileBounded(path_, kStateFileLimit);
  if (!text) {
    if (text.error().notFound()) {
      health_.clear(kHealthKind);
      install(hardenWatchdog(std::move(configured)));
    } else {
      health_.setDegraded(kHealthKind, "unreadable");
      install(disabledWatchdog());
    }
    return;
  }
  auto decoded = decodeWatchdogFile(*text);
  if (!decoded) {
    health_.setDegraded(kHealthKind, "invalid");
    install(disabledWatchdog());
    return;
  }
  // The file on disk is always the hardened form.
  Watchdog hardened = hardenWatchdog(std::move(*decoded));
  // Writing the hardened form back corrects the file on disk; if that write fails, the policy is
  // not used at all.
  if (auto saved = save(hardened); !saved) {
    health_.setDegraded(kHealthKind, "unavailable");
    install(disabledWatchdog());
    return;
  }
  install(std::move(hardened));
  health_.clear(kHealthKind);
}

Status WatchdogPolicyStore::save(const Watchdog& policy) const {
  const std::string content = encodeWatchdogFile(policy);
  // A bigger file would load back "unreadable" and leave the watchdog off.
  if (content.size() > static_cast<size_t>(kStateFileLimit)) {
    return fail(ErrorKind::kTooLarge, "watchdog policy is larger than 1048576 bytes");
  }
  return writer_.write(path_, content);
}

Status WatchdogPolicyStore::set(Watchdog policy) {
  {
    std::lock_guard lock(mutex_);
    if (auto saved = save(policy); !saved) return saved;
    install(std::move(policy));
    // Only set bumps the generation, so a cycle started after load holds generation 0 until the
    // first replacement.
    ++generation_;
  }
  // Health and listeners run after the lock is released, so a listener may call get or cycle
  // without deadlock.
  health_.clear(kHealthKind);
  listeners_.notifyAll();
  return ok();
}

void WatchdogPolicyStore::onReplaced(std::function<void()> listener) {
  listeners_.add(std::move(listener));
}

Watchdog WatchdogPolicyStore::get() const {
  std::lock_guard lock(mutex_);
  return *policy_;
}

PolicyCycle WatchdogPolicyStore::cycle() const {
  std::lock_guard lock(mutex_);
  return PolicyCycle{policy_, generation_};
}

bool WatchdogPolicyStore::current(uint64_t generation) const {
  std::lock_guard lock(mutex_);
  // A disabled policy fails this check even when the generation matches, so disabling stops a
  // running cycle.
  return policy_->enabled && generation_ == generation;
}

}  // namespace qv::watchdog
