// The peer watchdog loop: every interval each target of the policy in force
// is probed; a neighbour that has answered neither ping nor any watched port
// for `failureSec` is handled once per outage: power-cycled through its
// controller when the capabilities allow it, the cooldown receipt permits it
// and the controller answers its status check, or reported as blocked or
// suppressed. Downtime is measured on the monotonic clock, so a wall-clock
// jump never ends the wait early.
//
// Locking: the state lock guards the state table only and is never held
// across a probe, a power request or the dwell; a policy replacement empties
// the table from a request thread. The receipts and the dwell belong to the
// loop's own thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/audit_sink.h"
#include "core/background_service.h"
#include "core/clock.h"
#include "watchdog/peer_policy_store.h"
#include "watchdog/peer_power.h"
#include "watchdog/peer_prober.h"
#include "watchdog/peer_receipts.h"
#include "watchdog/watchdog_effects.h"
#include "watchdog/watchdog_events.h"

namespace qv::watchdog {

struct PeerWatchdogDeps {
  PeerPolicySource& policies;
  PeerProber& prober;
  PeerPower& power;
  PeerCycleReceipts& receipts;
  WatchdogHost& host;  // the capability flags
  WatchdogEventSink& events;
  AuditSink& audit;
  Clock& clock;
};

class PeerWatchdogLoop final : public BackgroundService {
 public:
  explicit PeerWatchdogLoop(PeerWatchdogDeps deps);
  ~PeerWatchdogLoop() override;

  void runOnce(std::stop_token stop) override;
  // The policy's intervalSec, 60 below 30.
  std::chrono::nanoseconds interval() const override;

  // One target of the policy at `generation`; `stop` cuts the dwell short
  // (the "on" request still goes out).
  void checkPeerTarget(const PeerWatch& target, uint64_t generation, std::stop_token stop = {});

  // Every target starts as answering (the store's replacement listener).
  void resetStates();

 private:
  struct PeerState {
    std::optional<Clock::MonoTime> downSince;
    bool cycled = false;
  };

  void markCycled(const std::string& id);
  void raise(const char* severity, const char* kind, const std::string& detail, const std::string& key);
  bool powerCycle(const PeerWatch& target, std::stop_token stop);

  PeerWatchdogDeps deps_;
  std::mutex stateMutex_;
  std::map<std::string, std::shared_ptr<PeerState>, std::less<>> states_;
};

}  // namespace qv::watchdog
