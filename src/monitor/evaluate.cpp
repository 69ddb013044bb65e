/*
 * Turns each metrics snapshot into a set of conditions keyed by kind, and where several can exist,
 * also by mount, GPU index or service name; changes in that set are reported as events. current
 * builds the set from the thresholds, and evaluate compares it with previous_, emitting raises for
 * new keys and clears for keys that vanished. previous_ and the interface memory seenUp_ carry
 * state between calls, so snapshots must be evaluated one at a time and in order.
 */
#include "monitor/evaluate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/text.h"

namespace qv::monitor {
namespace {

// Decimal text of `v` truncated toward zero; values beyond the 64-bit range
// are clamped, and NaN reads as 0, so no conversion is undefined.
std::string truncatedText(double v) {
  if (std::isnan(v)) return "0";
  // Just below 2^63, about 9.223e18, so every value that passes these checks fits in int64_t.
  constexpr double kMax = 9.2e18;
  if (v >= kMax) return std::to_string(std::numeric_limits<int64_t>::max());
  if (v <= -kMax) return std::to_string(std::numeric_limits<int64_t>::min());
  return std::to_string(static_cast<int64_t>(std::trunc(v)));
}

// The audit trail's record is JSON from another subsystem: degraded only
// when it says so with a boolean.
bool auditTrailDegraded(const Json& info, double& failures) {
  if (!info.is_object()) return false;
  auto healthy = info.find("healthy");
  if (healthy == info.end() || !healthy->is_boolean() || healthy->get<bool>()) return false;
  auto count = info.find("failureCount");
  // A missing or non-numeric failureCount reports 0 failures while still counting as degraded.
  failures = (count != info.end() && count->is_number()) ? count->get<double>() : 0;
  return true;
}

}  // namespace

// Example: fmtPct("CPU", 97.6, 90) gives "CPU 97% (≥ 90% threshold)".
std::string fmtPct(std::string_view label, double value, double threshold) {
  std::string out(label);
  out += ' ';
  out += truncatedText(value);
  out += "% (≥ ";
  out += truncatedText(threshold);
  out += "% threshold)";
  return out;
}

Evaluator::Evaluator(Thresholds thresholds, std::vector<std::string> services, std::string agentID,
                     Clock& clock)
    : thresholds_(thresholds),
      services_(std::move(services)),
      agentID_(std::move(agentID)),
      clock_(clock) {}

int64_t Evaluator::interfacesDown(const Net& net) {
  std::set<std::string> listed;
  std::set<std::string> up;
  for (const auto& i : net.interfaces) {
    listed.insert(i.name);
    if (i.up) up.insert(i.name);
  }
  // Interfaces no longer listed are forgotten, so a removed interface stops counting as down.
  std::erase_if(seenUp_, [&](const std::string& name) { return !listed.contains(name); });
  seenUp_.insert(up.begin(), up.end());
  int64_t down = 0;
  for (const auto& name : seenUp_) {
    // Only interfaces that have been up at some point count: eth0 up and then down gives 1, while
    // a wlan0 that was never up gives 0.
    if (!up.contains(name)) ++down;
  }
  return down;
}

Conditions Evaluator::current(const MetricsSnapshot& s) {
  Conditions now;
  const auto& t = thresholds_;
  if (s.cpuPct && *s.cpuPct >= t.cpuPct) {
    double load = *s.cpuPct;
    // Critical at 95% or more whatever the threshold; between the threshold and 95, only a
    // warning.
    now["cpu_high"] = {"cpu_high", load >= 95 ? "critical" : "warning",
                       fmtPct("CPU", load, t.cpuPct), load};
  }
  for (const auto& d : s.disks) {
    // The negated test also skips a NaN total, and it avoids dividing by zero.
    if (!(d.totalBytes > 0)) continue;
    double pct = d.usedBytes / d.totalBytes * 100;
    if (pct >= t.diskPct) {
      now["disk_high:" + d.mount] = {"disk_high", "warning",
                                     fmtPct("Disk " + d.mount, pct, t.diskPct), pct};
    }
  }
  // interfacesDown runs only when net_loss is on, so seenUp_ learns nothing while the check is
  // off.
  if (t.netLoss) {
    if (int64_t n = interfacesDown(s.net); n > 0) {
      now["net_loss"] = {"net_loss", "critical", std::to_string(n) + " network interfaces down",
                         static_cast<double>(n)};
    }
  }
  for (const auto& name : services_) {
    bool running = std::any_of(s.services.begin(), s.services.end(), [&](const Service& svc) {
      // Names compare case-insensitively, and a service absent from the snapshot counts as down.
      return svc.running && equalFoldAscii(svc.name, name);
    });
    if (!running)
      now["service_down:" + name] = {"service_down", "critical", name + " is not running", 0};
  }
  if (t.gpuTempC > 0) {
    for (const auto& g : s.gpus) {
      // Written as a negation so a NaN temperature is skipped; critical starts 10 degrees above
      // the threshold.
      if (!(g.tempC >= t.gpuTempC)) continue;
      std::string index = std::to_string(g.index);
      now["gpu_hot:" + index] = {"gpu_hot", g.tempC >= t.gpuTempC + 10 ? "critical" : "warning",
                                 "GPU " + index + " (" + g.name + ") at " + truncatedText(g.tempC) +
                                     "°C (≥ " + truncatedText(t.gpuTempC) + "°C)",
                                 g.tempC};
    }
  }
  // Raises only on strictly more bans than the hourly threshold; a threshold of zero turns the
  // check off.
  if (t.fail2banPerHour > 0 && s.ips.bansLastHour > t.fail2banPerHour) {
    now["fail2ban_spike"] = {"fail2ban_spike", "warning",
                             std::to_string(s.ips.bansLastHour) + " fail2ban bans in the last hour",
                             static_cast<double>(s.ips.bansLastHour)};
  }
  // Only a known inactive firewall raises; an unknown state raises nothing.
  if (s.firewall.ufwActive && !*s.firewall.ufwActive) {
    now["ufw_inactive"] = {"ufw_inactive", "warning", "UFW firewall is inactive", 0};
  }
  if (double failures = 0; s.auditTrail && auditTrailDegraded(*s.auditTrail, failures)) {
    now["audit_trail_degraded"] = {
        "audit_trail_degraded", "critical",
        "Local action audit evidence could not be written or its storage object is unsafe",
        failures};
  }
  // The value is the number of stores reported.
  if (s.persistentState && !s.persistentState->healthy) {
    now["persistent_state_degraded"] = {
        "persistent_state_degraded", "warning",
        "One or more non-authority helper settings or receipts are unavailable",
        static_cast<double>(s.persistentState->stores.size())};
  }
  return now;
}

std::vector<Event> Evaluator::evaluate(const MetricsSnapshot& snapshot) {
  Conditions now = current(snapshot);
  std::vector<Event> events;
  for (const auto& [key, c] : now) {
    if (!previous_.contains(key)) {
      events.push_back(mkEvent(agentID_, clock_, c.kind, c.severity, c.detail, c.value, false));
    }
  }
  for (const auto& [key, c] : previous_) {
    if (!now.contains(key)) {
      events.push_back(mkEvent(agentID_, clock_, c.kind, c.severity, c.detail, c.value, true));
    }
  }
  // A condition that persists keeps what it was raised with, even when its
  // severity, detail or value moved, so its clear carries the raise's ID.
  for (auto& [key, c] : now) {
    if (auto it = previous_.find(key); it != previous_.end()) c = it->second;
  }
  previous_ = std::move(now);
  // Stable, so events with equal ids keep raises before clears.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.id < b.id; });
  return events;
}

}  // namespace qv::monitor
