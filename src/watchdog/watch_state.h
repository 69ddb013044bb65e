// The runtime state of one watch and the pure escalation logic over it: how
// many consecutive failures, restarts and connection drops an episode has
// seen, and what the next step is. Nothing here touches the host or a lock;
// the cycle owns the records and acts on the decisions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "watchdog/watchdog_policy.h"

namespace qv::watchdog {

// Health of one check.
inline constexpr int kHealthy = 0;
inline constexpr int kAtConnectionLimit = 1;  // database checks only
inline constexpr int kDown = 2;

// What decideState asks the cycle to do.
enum Decision : int {
  kDecideNothing = 0,
  kDecideRestart = 1,
  kDecideBlocked = 2,           // recovery needed, actions are off
  kDecideReboot = 3,            // wanted and allowed
  kDecideRebootNotAllowed = 4,  // the capability policy says no
  kDecideRebootTooSoon = 5,     // minimum reboot interval (or an unreadable stamp)
  kDecideExhausted = 6,
  kDecideDropConnections = 7,
};

// One watch's record. A time that was never set (or was cleared) is nullopt.
struct WatchState {
  int64_t fails = 0;
  int64_t restarts = 0;
  int64_t kills = 0;
  std::optional<Clock::WallTime> graceUntil;  // non-disk checks are skipped before it
  bool diskFaulted = false;
  std::optional<Clock::WallTime> rebootDue;   // an announced reboot
  bool snoozeHeld = false;                    // the snooze-hold event was raised
  std::optional<Clock::WallTime> stuckNoted;  // the last rate-limited "still down" event
};

// "{service}|{check}|{target}" exactly as stored.
std::string watchKey(const Watch& watch);
// The trimmed check kind is "disk" (any case).
bool isDiskCheck(const Watch& watch);

// The values in force for a watch's zero (or negative) settings.
int64_t effectiveFailures(const Watch& watch);      // 3
int64_t effectiveRestartLimit(const Watch& watch);  // 3
int64_t effectiveGraceSec(const Watch& watch);      // 20, and never beyond a century

int decideState(WatchState& state, int health, const Watch& watch, const Caps& caps,
                Clock::WallTime now, bool rebootAllowed);

// The hourly rate limit of "still down" events: true (and stamped) when none
// was noted yet or the last one is at least an hour old.
bool noteStuck(WatchState& state, Clock::WallTime now);

}  // namespace qv::watchdog
