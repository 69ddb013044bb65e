/*
 * Builds the JSON parts of the "/watchdog" answer from plain records and fills the lockup status
 * fields that do not come from the guard. Text fields go through putText, so an empty string
 * leaves its key out, while the booleans and crashLoops are always written. lockupRebootsMayShow
 * decides whether guard reboots are listed. completeLockupStatus adds the last reboot reason, the
 * companion reports and the pending reboots aligned to any snooze.
 */
#include "watchdog/watchdog_status.h"

#include "core/time_text.h"
#include "watchdog/companion_reports.h"

namespace qv::watchdog {
namespace {

void putText(Json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

}  // namespace

Json rebootPendingJson(const RebootPending& pending) {
  Json out = Json::object();
  out["source"] = pending.source;
  putText(out, "service", pending.service);
  // Unlike service, reason and dueAt are always written, even when empty.
  out["reason"] = pending.reason;
  out["dueAt"] = pending.dueAt;
  return out;
}

Json lockupStatusJson(const LockupStatus& status) {
  Json out = Json::object();
  out["sshArmed"] = status.sshArmed;
  putText(out, "sshFailingSince", status.sshFailingSince);
  out["networkArmed"] = status.networkArmed;
  putText(out, "networkFailingSince", status.networkFailingSince);
  putText(out, "gateway", status.gateway);
  putText(out, "lastCheck", status.lastCheck);
  putText(out, "lastReboot", status.lastReboot);
  if (status.sentinel) out["sentinel"] = *status.sentinel;
  if (status.keychain) out["keychain"] = *status.keychain;
  if (status.serverApp) out["serverApp"] = *status.serverApp;
  Json loops = Json::array();
  for (const Json& loop : status.crashLoops) loops.push_back(loop);
  out["crashLoops"] = std::move(loops);
  // The list is left out when empty, while crashLoops above is always an array.
  if (!status.rebootPending.empty()) {
    Json pending = Json::array();
    for (const RebootPending& p : status.rebootPending) pending.push_back(rebootPendingJson(p));
    out["rebootPending"] = std::move(pending);
  }
  putText(out, "snoozedUntil", status.snoozedUntil);
  return out;
}

Json watchdogResponse(const Watchdog& policy, const LockupStatus& status) {
  Json out = watchdogJson(policy);
  out["lockupStatus"] = lockupStatusJson(status);
  return out;
}

bool lockupRebootsMayShow(const Watchdog& policy, const Caps& caps, RebootGate& gate) {
  // Every condition must hold, and rebootAllowed comes last, so a disabled policy or missing guard
  // answers false without reading the stamp.
  return policy.enabled && policy.lockup && caps.allowActions && caps.allowReboot &&
         gate.rebootAllowed(policy.minRebootSec);
}

void completeLockupStatus(LockupStatus& status, RebootControl& reboots,
                          std::vector<RebootPending> pending, const std::string& companionDir,
                          Clock::WallTime now) {
  // Why the machine last rebooted, whoever decided it: always shown.
  status.lastReboot = reboots.lastRebootText();
  status.sentinel = sentinelReport(companionDir, now);
  status.keychain = readKeychainReport(companionDir);
  status.serverApp = readServerAppReport(companionDir);
  // The snooze is read once and used for both the list and snoozedUntil, so the two always agree.
  std::optional<Clock::WallTime> snooze = reboots.rebootSnoozedUntil(now);
  status.rebootPending = rebootPendingList(std::move(pending), snooze);
  status.snoozedUntil = snooze ? formatRFC3339(*snooze) : "";
}

}  // namespace qv::watchdog
