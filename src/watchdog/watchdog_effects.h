// What the watchdog cycle reaches outside itself, each behind a small
// interface so the cycle runs on a fake clock with recording stand-ins in
// tests. The agent wires the real ones (probes, the action dispatcher, the
// capability policy, the metrics collector's disk health, the reboot gate).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "actions/caps_policy.h"
#include "base/outcome.h"
#include "base/result.h"
#include "core/clock.h"
#include "metrics/disk_health.h"
#include "watchdog/watchdog_policy.h"

namespace qv::watchdog {

// Is this watched service healthy right now? (one probe per check kind)
class HealthProbe {
 public:
  virtual ~HealthProbe() = default;
  virtual bool watchHealthy(const Watch& watch) = 0;
};

// The host-side facts and the one recovery action the cycle uses.
class WatchdogHost {
 public:
  virtual ~WatchdogHost() = default;
  // The catalogue-limited service action (verbs "restart" and "start").
  virtual Outcome serviceAction(std::string_view service, std::string_view verb) = 0;
  virtual Caps caps() = 0;
  virtual DiskRepairActivity repairActivity() = 0;
  virtual std::optional<DiskHealth> diskHealth() = 0;
};

// One pending automatic reboot as the "/watchdog" answer lists it.
struct RebootPending {
  std::string source = "service";  // "service", "lockup-ssh" or "lockup-network"
  std::string service;
  std::string reason;
  std::string dueAt;  // UTC, RFC 3339 to the second

  bool operator==(const RebootPending&) const = default;
};

// Reboot control as the cycle's reboot ladder asks it: the anti-loop stamp,
// the snooze and the reboot itself. A build without reboot control answers
// available() false, and the ladder then announces, stamps and reboots nothing.
class RebootGate {
 public:
  virtual ~RebootGate() = default;
  virtual bool available() const = 0;
  // Whether an automatic reboot is permitted now (the stamp is older than
  // `minRebootSec`, 1800 when 0); an unreadable stamp is a refusal.
  virtual bool rebootAllowed(int64_t minRebootSec) = 0;
  // The end of a snooze in force, or nullopt.
  virtual std::optional<Clock::WallTime> rebootSnoozedUntil(Clock::WallTime now) = 0;
  virtual Status recordReboot() = 0;
  virtual void recordRebootReason(std::string_view reason) = 0;
  // Starts the reboot in the background and returns at once.
  virtual void rebootMachine() = 0;
  // The same, naming the audit target a failed attempt is recorded under
  // (the watched service, "lockup-ssh", ...). A gate that audits nothing
  // just reboots.
  virtual void rebootMachineFor(std::string_view auditTarget) {
    (void)auditTarget;
    rebootMachine();
  }
  // Asks for the restart now and returns the broker's answer; for callers
  // that retry on their own schedule. Without reboot control: a refusal.
  virtual Outcome gracefulReboot() { return Outcome{"reboot control is not available", false}; }
};

// The gate of a build without reboot control.
class UnavailableRebootGate final : public RebootGate {
 public:
  bool available() const override { return false; }
  bool rebootAllowed(int64_t) override { return false; }
  std::optional<Clock::WallTime> rebootSnoozedUntil(Clock::WallTime) override { return std::nullopt; }
  Status recordReboot() override { return fail(ErrorKind::kUnavailable, "reboot control is not available"); }
  void recordRebootReason(std::string_view) override {}
  void rebootMachine() override {}
};

}  // namespace qv::watchdog
