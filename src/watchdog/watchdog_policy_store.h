// The policy in force: loaded once at start-up from "watchdog.json" (or the
// configuration's initial policy when there is no file), replaced only by a
// controller. The lock is held while the file is written, so the policy in
// memory never runs ahead of the file and readers wait for a replacement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/replace_listeners.h"
#include "core/state_health.h"
#include "core/state_writer.h"
#include "json/json.h"
#include "watchdog/watchdog_policy.h"

namespace qv::watchdog {

class WatchdogPolicyStore final : public WatchdogPolicySource {
 public:
  WatchdogPolicyStore(std::string stateDir, StateWriter& writer, StateHealth& health);
  WatchdogPolicyStore(const WatchdogPolicyStore&) = delete;
  WatchdogPolicyStore& operator=(const WatchdogPolicyStore&) = delete;

  // Start-up, once. No file: `initial` (Config.initWatchdog) hardened, nothing
  // written. Otherwise the file hardened and written back; an unreadable,
  // invalid or unwritable one leaves the watchdog disabled and the "watchdog"
  // store degraded ("unreadable", "invalid", "unavailable").
  void load(const Json& initial);

  // Writes "watchdog.json"; content over the read limit is refused
  // (kTooLarge), since it could never be loaded back.
  Status save(const Watchdog& policy) const;

  // Saves, installs, bumps the generation and clears the degradation; then,
  // with no lock held, calls every replacement listener. A failed save
  // changes nothing.
  Status set(Watchdog policy);

  // Called after every successful replacement (the cycle resets its
  // tables and wakes). Register before the cycle starts.
  void onReplaced(std::function<void()> listener);

  Watchdog get() const;
  PolicyCycle cycle() const override;
  bool current(uint64_t generation) const override;

 private:
  void install(Watchdog policy);  // with mutex_ held

  const std::string path_;
  StateWriter& writer_;
  StateHealth& health_;
  mutable std::mutex mutex_;  // the policy, its generation and the file
  std::shared_ptr<const Watchdog> policy_;
  uint64_t generation_ = 0;
  ReplaceListeners listeners_;  // run with mutex_ released
};

}  // namespace qv::watchdog
