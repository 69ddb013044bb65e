/*
 * Runs the peer watchdog on a background thread. runOnce takes one snapshot of the policy and its
 * generation and hands each target to checkPeerTarget. That method probes the target and updates
 * its outage state under the lock. Outside the lock it then works through capabilities, receipts,
 * the controller's status check and the power cycle. The generation is checked after the probe and
 * again after the status check, so a policy replaced meanwhile drops the result.
 */
#include "watchdog/peer_watchdog_loop.h"

#include "core/time_text.h"

namespace qv::watchdog {
namespace {

constexpr const char* kCritical = "critical";

}  // namespace

PeerWatchdogLoop::PeerWatchdogLoop(PeerWatchdogDeps deps)
    : BackgroundService("peer watchdog", deps.clock), deps_(deps) {}

PeerWatchdogLoop::~PeerWatchdogLoop() { stop(); }

std::chrono::nanoseconds PeerWatchdogLoop::interval() const {
  // The policy is read on every call, so a new intervalSec takes effect from the next wait.
  return std::chrono::seconds(effectivePeerIntervalSec(*deps_.policies.cycle().policy));
}

void PeerWatchdogLoop::runOnce(std::stop_token stop) {
  // One snapshot keeps the targets and the generation consistent for the whole pass, even if the
  // store changes during it.
  const PeerPolicyCycle cycle = deps_.policies.cycle();
  if (!cycle.policy->enabled) return;
  for (const PeerWatch& target : cycle.policy->targets) {
    if (stop.stop_requested()) return;
    checkPeerTarget(target, cycle.generation, stop);
  }
}

void PeerWatchdogLoop::resetStates() {
  std::lock_guard lock(stateMutex_);
  states_.clear();
}

void PeerWatchdogLoop::markCycled(const std::string& id) {
  std::lock_guard lock(stateMutex_);
  // Only an existing state is marked. If resetStates ran meanwhile, the table stays empty and the
  // target starts a fresh outage.
  if (auto it = states_.find(id); it != states_.end()) it->second->cycled = true;
}

void PeerWatchdogLoop::raise(const char* severity, const char* kind, const std::string& detail,
                             const std::string& key) {
  deps_.events.raise(severity, kind, detail, key);
}

void PeerWatchdogLoop::checkPeerTarget(const PeerWatch& target, uint64_t generation,
                                       std::stop_token stop) {
  const bool responding = deps_.prober.responding(target);
  // A probe can take seconds. If the policy changed during it, the result belongs to a policy no
  // longer in force and is dropped.
  if (!deps_.policies.current(generation)) return;
  const std::string& name = target.name;
  {
    std::unique_lock lock(stateMutex_);
    auto& slot = states_[target.id];
    // States are created on first use, so a new target or one cleared by resetStates starts as
    // answering.
    if (!slot) slot = std::make_shared<PeerState>();
    PeerState& state = *slot;
    if (responding) {
      // Only an outage that reached a decision below, where markCycled ran, raises the recovery
      // event. An outage shorter than failureSec recovers silently.
      const bool handledOutage = state.downSince.has_value() && state.cycled;
      state.downSince.reset();
      state.cycled = false;
      lock.unlock();
      if (handledOutage) {
        raise("info", "peer_recovery_restored",
              name + " is responding again after its delegated power cycle", name);
      }
      return;
    }
    const Clock::MonoTime now = deps_.clock.monotonic();
    // The first silent probe only starts the clock. With failureSec 300 and a 60-second interval,
    // action comes on the first probe at least 300 seconds later.
    if (!state.downSince) {
      state.downSince = now;
      return;
    }
    // Once handled, the outage raises nothing more until the target answers again.
    if (state.cycled) return;
    if (now - *state.downSince < std::chrono::seconds(target.failureSec)) return;
  }

  const Caps caps = deps_.host.caps();
  // markCycled makes this blocked event fire once per outage, not on every probe.
  if (!caps.allowActions || !caps.allowReboot) {
    raise(kCritical, "peer_recovery_blocked",
          name + " is completely unresponsive, but delegated power control needs Allow actions "
                 "and Allow reboot on this observer",
          name);
    markCycled(target.id);
    return;
  }
  // A hand repair of a damaged receipt file counts without a restart.
  deps_.receipts.refresh();
  const int64_t last = deps_.receipts.lastCycle(target.id);
  const int64_t nowUnix = unixSeconds(deps_.clock.now());
  // A last value of 0 means no receipt exists. Example: cooldown 3600, last cycle at 1000 and now
  // 4000 gives 3000 < 3600, so the cycle is suppressed.
  if (last > 0 && nowUnix - last < effectiveCooldownSec(target)) {
    raise(kCritical, "peer_recovery_suppressed",
          name + " is still unresponsive; power cycle suppressed by the observer cooldown", name);
    markCycled(target.id);
    return;
  }
  if (!deps_.power.reachable(target.power)) {
    raise(kCritical, "peer_recovery_blocked",
          name + " is unresponsive, but the configured power controller did not answer its status "
                 "check",
          name);
    markCycled(target.id);
    return;
  }
  // The status check took time: a policy replaced meanwhile starts its own outage.
  if (!deps_.policies.current(generation)) return;
  // The receipt is written before the plug is touched, and a failed write cancels the cycle, so no
  // cycle happens without its cooldown stored.
  if (!deps_.receipts.record(target.id)) {
    raise(kCritical, "peer_recovery_suppressed",
          name + " power cycle was suppressed because the anti-loop receipt could not be persisted",
          name);
    markCycled(target.id);
    return;
  }
  markCycled(target.id);
  // The division is whole minutes: a failureSec of 450 reads as "7 minutes".
  raise(kCritical, "peer_power_cycle",
        name + " had no ping or response on any watched port for " +
            std::to_string(target.failureSec / 60) +
            " minutes; cycling its configured power controller once",
        name);
  // This blocks the loop's thread for the dwell, with the state lock already released.
  const bool cycled = powerCycle(target, stop);
  deps_.audit.append("peer_power_cycle", name, "target=" + target.id, cycled);
  if (!cycled) {
    raise(kCritical, "peer_power_cycle_failed",
          name + " power controller did not complete the off/on cycle", name);
  }
}

bool PeerWatchdogLoop::powerCycle(const PeerWatch& target, std::stop_token stop) {
  const auto dwell = std::chrono::seconds(target.power.offSeconds);
  // A failed or lost "off" may still have switched the plug: "on" always
  // follows, and "on" to a powered device changes nothing. A stop cuts the
  // dwell short rather than leave the neighbour off, and leaves the retry
  // out so the shutdown stays short.
  const bool off = deps_.power.setPower(target.power, false);
  (void)deps_.clock.sleepFor(dwell, stop);
  bool on = deps_.power.setPower(target.power, true);
  if (!on && !stop.stop_requested()) {
    (void)deps_.clock.sleepFor(dwell, stop);
    on = deps_.power.setPower(target.power, true);
  }
  // Success needs both the off and the on request. An "on" that worked only on the retry still
  // counts.
  return off && on;
}

}  // namespace qv::watchdog
