// What "/watchdog" answers besides the policy: the lockup guard's state, the
// companion reports, current crash loops and pending reboots. Plain values
// and JSON only, so an MCP tool answers the same record as the route.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "actions/caps_policy.h"
#include "core/clock.h"
#include "json/json.h"
#include "watchdog/reboot_control.h"
#include "watchdog/watchdog_effects.h"
#include "watchdog/watchdog_policy.h"

namespace qv::watchdog {

// Times are UTC, RFC 3339 to the second; empty texts are left out.
struct LockupStatus {
  bool sshArmed = false;
  std::string sshFailingSince;
  bool networkArmed = false;
  std::string networkFailingSince;
  std::string gateway;  // reserved; always empty
  std::string lastCheck;
  std::string lastReboot;  // the last reboot reason line
  std::optional<Json> sentinel;
  std::optional<Json> keychain;
  std::optional<Json> serverApp;
  std::vector<Json> crashLoops;              // always written, [] when none
  std::vector<RebootPending> rebootPending;  // left out when empty
  std::string snoozedUntil;

  bool operator==(const LockupStatus&) const = default;
};

// Keys "source", "service" (left out when empty), "reason", "dueAt".
Json rebootPendingJson(const RebootPending& pending);

Json lockupStatusJson(const LockupStatus& status);

// Every key of the policy, then "lockupStatus".
Json watchdogResponse(const Watchdog& policy, const LockupStatus& status);

// Whether the pending list may show the lockup guard's reboots: the policy is
// on with a guard, actions and reboots are allowed and the stamp permits one
// (a guard reboot that could not happen is not announced).
bool lockupRebootsMayShow(const Watchdog& policy, const Caps& caps, RebootGate& gate);

// What the status holds besides the guard's own fields (filled before it):
// the last reboot's reason, the companion reports from
// `companionDir`, `pending` (the cycle's notices and any guard entries) moved
// to the snooze end and sorted, and the snooze end itself.
void completeLockupStatus(LockupStatus& status, RebootControl& reboots,
                          std::vector<RebootPending> pending, const std::string& companionDir,
                          Clock::WallTime now);

}  // namespace qv::watchdog
