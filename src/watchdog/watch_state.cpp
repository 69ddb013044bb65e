/*
 * Turns one health reading into the next escalation step for a watch. decideState resets every
 * counter on a healthy reading, counts consecutive failures up to the effective threshold, then
 * tries one connection drop per episode for a database at its limit, then restarts up to the
 * restart limit, and finally hands over to rebootStep. The effective* helpers supply defaults for
 * zero or negative settings, and noteStuck rate-limits repeated "still down" events per record.
 */
#include "watchdog/watch_state.h"

#include <algorithm>
#include <chrono>

#include "core/text.h"

namespace qv::watchdog {
namespace {

// A hand-edited policy is never validated; a huge grace must not overflow
// the time arithmetic.
constexpr int64_t kMaxGraceSec = int64_t{100} * 365 * 24 * 3600;
constexpr auto kStuckInterval = std::chrono::seconds(3600);

// The order of tests sets precedence: a watch without rebootOnFail is exhausted even when the caps
// forbid reboots, and the caps outrank the stamp, so kDecideRebootTooSoon appears only when a
// reboot is both wanted and permitted.
int rebootStep(const Watch& watch, const Caps& caps, bool rebootAllowed) {
  if (!watch.rebootOnFail) return kDecideExhausted;
  if (!caps.allowActions || !caps.allowReboot) return kDecideRebootNotAllowed;
  return rebootAllowed ? kDecideReboot : kDecideRebootTooSoon;
}

}  // namespace

std::string watchKey(const Watch& watch) {
  std::string key;
  key.reserve(watch.service.size() + watch.check.size() + watch.target.size() + 2);
  key.append(watch.service).append("|").append(watch.check).append("|").append(watch.target);
  return key;
}

bool isDiskCheck(const Watch& watch) {
  return equalFoldAscii(trimSpace(watch.check), "disk");
}

int64_t effectiveFailures(const Watch& watch) {
  return watch.failures > 0 ? watch.failures : 3;
}

int64_t effectiveRestartLimit(const Watch& watch) {
  return watch.restartLimit > 0 ? watch.restartLimit : 3;
}

int64_t effectiveGraceSec(const Watch& watch) {
  return watch.graceSec > 0 ? std::min(watch.graceSec, kMaxGraceSec) : 20;
}

int decideState(WatchState& state, int health, const Watch& watch, const Caps& caps,
                Clock::WallTime now, bool rebootAllowed) {
  if (health == kHealthy) {
    state.fails = 0;
    state.restarts = 0;
    state.kills = 0;
    state.rebootDue.reset();
    state.snoozeHeld = false;
    return kDecideNothing;
  }
  if (state.rebootDue) {
    // An announced reboot is decided every cycle until it happens or the
    // service recovers; a database merely at its limit withdraws it.
    if (health == kDown) return rebootStep(watch, caps, rebootAllowed);
    state.rebootDue.reset();
    state.snoozeHeld = false;
  }
  // Example with the defaults (3 failures, 3 restarts) on a down service: cycles 1 and 2 return
  // nothing, cycle 3 restarts (restarts 1, fails 0), and after the third restart the next run of
  // three failures reaches rebootStep.
  ++state.fails;
  if (state.fails < effectiveFailures(watch)) return kDecideNothing;

  auto grace = std::chrono::seconds(effectiveGraceSec(watch));
  // kills stays 1 until a healthy reading, so the drop is tried once per episode and before any
  // restart; with actions off kills stays 0 and the drop is offered again after the next run of
  // failures.
  if (health == kAtConnectionLimit && state.kills == 0) {
    state.fails = 0;
    if (!caps.allowActions) return kDecideBlocked;
    state.kills = 1;
    state.graceUntil = now + grace;
    return kDecideDropConnections;
  }
  if (state.restarts < effectiveRestartLimit(watch)) {
    state.fails = 0;
    if (!caps.allowActions) return kDecideBlocked;
    ++state.restarts;
    state.graceUntil = now + grace;
    return kDecideRestart;
  }
  state.fails = 0;
  // A database that is only at its connection limit never escalates to a reboot.
  if (health == kAtConnectionLimit) return kDecideExhausted;
  return rebootStep(watch, caps, rebootAllowed);
}

bool noteStuck(WatchState& state, Clock::WallTime now) {
  if (state.stuckNoted && now - *state.stuckNoted < kStuckInterval) return false;
  state.stuckNoted = now;
  return true;
}

}  // namespace qv::watchdog
