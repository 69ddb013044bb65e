/*
 * Turns an agent's snapshot JSON, or the reason a fetch failed, into Prometheus metric families,
 * and serializes those families to the text exposition format. snapshotFamilies reads each known
 * field through member and text, which yield null or an empty string for anything missing or of
 * the wrong type. It passes numbers and booleans to a Builder, which groups samples under their
 * family name. Families come out in the order they are first named, and exposition renders them
 * with the prometheus-cpp TextSerializer.
 */
#include "exporter/exposition.h"

#include <cmath>
#include <set>
#include <sstream>

#include <prometheus/text_serializer.h>

namespace qv::exporter {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// Scale for GPU memory reported in MB: 100 MB becomes 104857600 bytes.
constexpr double kMiB = 1024.0 * 1024.0;

// Collects families in a fixed order; a family with no sample is left out,
// and a repeated label set keeps its first sample (two disks reporting the
// same mount would otherwise make the whole scrape invalid).
class Builder {
 public:
  // A NaN or infinite value is dropped before its family is looked up, so such a value alone
  // creates no family.
  void add(const std::string& name, const std::string& help, MetricType type, Labels labels,
           double value) {
    if (!std::isfinite(value)) return;
    Family& f = family(name, help, type);
    // A repeated label set is dropped silently; the first sample stays.
    if (!f.seen.insert(labels).second) return;
    ClientMetric m;
    m.label = std::move(labels);
    // Only counters get the counter field; every other type is stored as a gauge value.
    if (type == MetricType::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    f.metric.metric.push_back(std::move(m));
  }
  // A gauge from a JSON number; anything else (null, absent, text) adds nothing.
  void number(const std::string& name, const std::string& help, const Json* v, double scale = 1.0,
              Labels labels = {}) {
    // scale multiplies the number, so a cpuPct of 37.5 with scale 0.01 becomes 0.375.
    if (v != nullptr && v->is_number()) add(name, help, MetricType::Gauge, std::move(labels), v->get<double>() * scale);
  }
  void boolean(const std::string& name, const std::string& help, const Json* v, Labels labels = {}) {
    // true becomes 1 and false becomes 0.
    if (v != nullptr && v->is_boolean()) add(name, help, MetricType::Gauge, std::move(labels), v->get<bool>() ? 1 : 0);
  }
  // Moves the families out in first-seen order, which leaves this Builder's families empty.
  std::vector<MetricFamily> take() {
    std::vector<MetricFamily> out;
    for (auto& f : families_) {
      if (!f.metric.metric.empty()) out.push_back(std::move(f.metric));
    }
    return out;
  }

 private:
  struct Family {
    MetricFamily metric;
    std::set<Labels> seen;
  };
  // Linear search by name. The help and type given on a name's first use stay, even if a later
  // call passes others.
  Family& family(const std::string& name, const std::string& help, MetricType type) {
    for (auto& f : families_) {
      if (f.metric.name == name) return f;
    }
    families_.push_back(Family{MetricFamily{name, help, type, {}}, {}});
    return families_.back();
  }
  std::vector<Family> families_;
};

// Returns nullptr for a non-object or a missing key, so member can be chained on any value.
const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Non-string values, numbers included, give an empty label.
std::string text(const Json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(); }

}  // namespace

std::string_view reasonLabel(FetchFailure reason) {
  switch (reason) {
    case FetchFailure::kUnreachable: return "unreachable";
    case FetchFailure::kTimeout: return "timeout";
    case FetchFailure::kPinMismatch: return "pin_mismatch";
    case FetchFailure::kTls: return "tls";
    case FetchFailure::kUnauthorized: return "unauthorized";
    case FetchFailure::kForbidden: return "forbidden";
    case FetchFailure::kRateLimited: return "rate_limited";
    case FetchFailure::kHttpStatus: return "http_status";
    case FetchFailure::kBadAnswer: return "bad_answer";
  }
  // Reached only for a value outside the listed enumerators, which is then labelled "unreachable".
  return "unreachable";
}

// The nine reasons that reasonLabel names, in a fixed order, built once on first use.
const std::vector<FetchFailure>& allFetchFailures() {
  static const std::vector<FetchFailure> all = {
      FetchFailure::kUnreachable,  FetchFailure::kTimeout,   FetchFailure::kPinMismatch,
      FetchFailure::kTls,          FetchFailure::kUnauthorized, FetchFailure::kForbidden,
      FetchFailure::kRateLimited,  FetchFailure::kHttpStatus, FetchFailure::kBadAnswer};
  return all;
}

std::vector<MetricFamily> snapshotFamilies(const Json& s, const std::string& version) {
  Builder b;
  // qvwarden_up is 1, and as a finite unlabelled value it is always present, even when every
  // snapshot field is missing.
  b.add("qvwarden_up", "1 when the agent's signed snapshot was fetched in this probe.", MetricType::Gauge, {}, 1);
  // version comes from the caller, not from the snapshot. A missing os, arch or name gives an
  // empty label.
  b.add("qvwarden_info", "The agent's version, operating system, processor architecture and name.",
        MetricType::Gauge,
        {{"version", version}, {"os", text(member(s, "os"))}, {"arch", text(member(s, "arch"))},
         {"name", text(member(s, "name"))}},
        1);
  b.number("qvwarden_uptime_seconds", "Seconds since the host booted.", member(s, "uptimeSec"));
  // cpuPct is a percent: 42 becomes a ratio of 0.42.
  b.number("qvwarden_cpu_usage_ratio", "Share of processor time in use, 0 to 1.", member(s, "cpuPct"), 0.01);
  if (const Json* load = member(s, "load"); load != nullptr && load->is_array()) {
    const char* names[] = {"qvwarden_load1", "qvwarden_load5", "qvwarden_load15"};
    const char* helps[] = {"Load average over 1 minute.", "Load average over 5 minutes.",
                           "Load average over 15 minutes."};
    // Only the first three entries are read, and a shorter array yields fewer load families.
    for (size_t i = 0; i < 3 && i < load->size(); ++i) b.number(names[i], helps[i], &(*load)[i]);
  }
  if (const Json* mem = member(s, "mem")) {
    b.number("qvwarden_memory_used_bytes", "Memory in use.", member(*mem, "usedBytes"));
    b.number("qvwarden_memory_total_bytes", "Memory installed.", member(*mem, "totalBytes"));
  }
  if (const Json* disks = member(s, "disks"); disks != nullptr && disks->is_array()) {
    for (const Json& d : *disks) {
      // Two disks with the same mount text share a label set, so only the first disk's values are
      // kept.
      Labels l{{"mount", text(member(d, "mount"))}};
      b.number("qvwarden_filesystem_used_bytes", "Bytes in use on the file system.", member(d, "usedBytes"), 1, l);
      b.number("qvwarden_filesystem_size_bytes", "Size of the file system.", member(d, "totalBytes"), 1, l);
    }
  }
  if (const Json* net = member(s, "net")) {
    if (const Json* ifaces = member(*net, "interfaces"); ifaces != nullptr && ifaces->is_array()) {
      for (const Json& i : *ifaces) {
        b.boolean("qvwarden_network_up", "1 when the network interface is up.", member(i, "up"),
                  {{"interface", text(member(i, "name"))}});
      }
    }
  }
  if (const Json* services = member(s, "services"); services != nullptr && services->is_array()) {
    for (const Json& svc : *services) {
      const Json* managed = member(svc, "managed");
      // managed is "true" only for a JSON true; a missing or non-boolean value reads as "false".
      std::string m = managed != nullptr && managed->is_boolean() && managed->get<bool>() ? "true" : "false";
      b.boolean("qvwarden_service_running", "1 when the watched service is running.", member(svc, "running"),
                {{"service", text(member(svc, "name"))}, {"managed", m}});
    }
  }
  b.number("qvwarden_temperature_celsius", "Host temperature.", member(s, "temperatureC"));
  if (const Json* power = member(s, "power")) {
    b.number("qvwarden_power_watts", "Power drawn, as the agent measures it.", member(*power, "watts"), 1,
             {{"source", text(member(*power, "source"))}, {"scope", text(member(*power, "scope"))}});
  }
  if (const Json* gpus = member(s, "gpus"); gpus != nullptr && gpus->is_array()) {
    for (const Json& g : *gpus) {
      const Json* index = member(g, "index");
      // The index label comes only from a JSON integer; 1.5 or a string gives an empty label.
      std::string idx = index != nullptr && index->is_number_integer() ? std::to_string(index->get<int64_t>()) : "";
      Labels l{{"index", idx}, {"vendor", text(member(g, "vendor"))}, {"name", text(member(g, "name"))}};
      b.number("qvwarden_gpu_temperature_celsius", "GPU temperature.", member(g, "tempC"), 1, l);
      b.number("qvwarden_gpu_utilization_ratio", "Share of GPU time in use, 0 to 1.", member(g, "utilPct"), 0.01, l);
      b.number("qvwarden_gpu_memory_used_bytes", "GPU memory in use.", member(g, "memUsedMB"), kMiB, l);
      b.number("qvwarden_gpu_memory_total_bytes", "GPU memory installed.", member(g, "memTotalMB"), kMiB, l);
      b.number("qvwarden_gpu_power_watts", "GPU power draw.", member(g, "powerW"), 1, l);
      b.number("qvwarden_gpu_fan_ratio", "GPU fan speed, 0 to 1.", member(g, "fanPct"), 0.01, l);
    }
  }
  if (const Json* fw = member(s, "firewall")) {
    b.boolean("qvwarden_firewall_active", "1 when the firewall (ufw) is active.", member(*fw, "ufwActive"));
  }
  if (const Json* ips = member(s, "ips")) {
    b.boolean("qvwarden_fail2ban_running", "1 when fail2ban is running.", member(*ips, "fail2banRunning"));
    b.number("qvwarden_fail2ban_bans_last_hour", "Addresses fail2ban banned in the last hour.", member(*ips, "bansLastHour"));
  }
  // issueEvents is the only counter, so it goes through add directly, because number always makes
  // gauges.
  if (const Json* issues = member(s, "issueEvents"); issues != nullptr && issues->is_number()) {
    b.add("qvwarden_issue_events_total", "Issue events the agent has recorded.", MetricType::Counter, {},
          issues->get<double>());
  }
  if (const Json* audit = member(s, "auditTrail")) {
    b.boolean("qvwarden_audit_trail_healthy", "1 when the audit trail is written without failures.",
              member(*audit, "healthy"));
  }
  if (const Json* state = member(s, "persistentState")) {
    b.boolean("qvwarden_persistent_state_healthy", "1 when every persistent store of the agent is healthy.",
              member(*state, "healthy"));
  }
  return b.take();
}

// A failed probe reports only up as 0 and one fetch_error sample labelled with the reason, for
// example reason="timeout".
std::vector<MetricFamily> failureFamilies(FetchFailure reason) {
  Builder b;
  b.add("qvwarden_up", "1 when the agent's signed snapshot was fetched in this probe.", MetricType::Gauge, {}, 0);
  b.add("qvwarden_fetch_error", "1 for the reason this probe got no snapshot.", MetricType::Gauge,
        {{"reason", std::string(reasonLabel(reason))}}, 1);
  return b.take();
}

std::string exposition(const std::vector<MetricFamily>& families) {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace qv::exporter
