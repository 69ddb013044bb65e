/*
 * Turns the snapshot and its parts into JSON objects, key by key in a fixed order. Doubles pass
 * through finite(), so NaN or infinity is written as 0. Unset optional parts are usually left out,
 * but cpuPct, load, disks and ufwActive are written as null instead, so readers must handle both
 * absence and null.
 */
#include "metrics/metrics_snapshot.h"

#include <cmath>

namespace qv {
namespace {

// No snapshot field is ever written as NaN or infinity.
double finite(double v) { return std::isfinite(v) ? v : 0.0; }

Json toJson(const PowerInfo& p) {
  Json j = Json::object();
  j["watts"] = finite(p.watts);
  j["source"] = p.source;
  j["scope"] = p.scope;
  return j;
}

Json toJson(const GPU& g) {
  Json j = Json::object();
  j["index"] = g.index;
  j["vendor"] = g.vendor;
  j["name"] = g.name;
  j["tempC"] = finite(g.tempC);
  j["utilPct"] = finite(g.utilPct);
  j["memUsedMB"] = finite(g.memUsedMB);
  j["memTotalMB"] = finite(g.memTotalMB);
  j["powerW"] = finite(g.powerW);
  j["fanPct"] = finite(g.fanPct);
  return j;
}

}  // namespace

Json toJson(const Service& s) {
  Json j = Json::object();
  j["name"] = s.name;
  j["running"] = s.running;
  j["managed"] = s.managed;
  return j;
}

Json toJson(const Firewall& f) {
  Json j = Json::object();
  // Null means ufw was not found, which is distinct from false (ufw present but inactive).
  j["ufwActive"] = f.ufwActive ? Json(*f.ufwActive) : Json(nullptr);
  return j;
}

Json toJson(const IPS& i) {
  Json j = Json::object();
  j["fail2banRunning"] = i.fail2banRunning;
  j["bansLastHour"] = i.bansLastHour;
  return j;
}

Json toJson(const PersistentStateHealth& h) {
  Json j = Json::object();
  j["healthy"] = h.healthy;
  Json stores = Json::array();
  for (const auto& s : h.stores) stores.push_back(Json{{"kind", s.kind}, {"state", s.state}});
  j["stores"] = std::move(stores);
  return j;
}

// Devices, read-only mounts and source are omitted when empty. badSectors appears only when known,
// and "system" only when true. smartAvailable is always written.
Json toJson(const DiskHealth& h) {
  Json j = Json::object();
  if (!h.devices.empty()) {
    Json devices = Json::array();
    for (const auto& d : h.devices) {
      Json dj = Json::object();
      dj["device"] = d.device;
      dj["status"] = d.status;
      // An absent count means SMART gave none, which is not the same as zero bad sectors.
      if (d.badSectors) dj["badSectors"] = *d.badSectors;
      if (d.system) dj["system"] = true;
      if (!d.model.empty()) dj["model"] = d.model;
      devices.push_back(std::move(dj));
    }
    j["devices"] = std::move(devices);
  }
  if (!h.readOnlyMounts.empty()) j["readOnlyMounts"] = h.readOnlyMounts;
  if (!h.source.empty()) j["source"] = h.source;
  j["smartAvailable"] = h.smartAvailable;
  return j;
}

Json toJson(const MetricsSnapshot& s) {
  Json j = Json::object();
  j["schema"] = s.schema;
  j["name"] = s.name;
  j["os"] = s.os;
  j["arch"] = s.arch;
  j["uptimeSec"] = s.uptimeSec;
  // A non-finite or missing processor reading becomes null, whereas an unusable temperature below
  // drops the key entirely.
  j["cpuPct"] = s.cpuPct && std::isfinite(*s.cpuPct) ? Json(*s.cpuPct) : Json(nullptr);
  if (s.temperatureC && std::isfinite(*s.temperatureC)) j["temperatureC"] = *s.temperatureC;
  if (s.power) j["power"] = toJson(*s.power);
  if (s.load) {
    Json load = Json::array();
    for (double v : *s.load) {
      // Non-finite load values are skipped, so the array can be shorter than the readings.
      if (std::isfinite(v)) load.push_back(v);
    }
    j["load"] = std::move(load);
  } else {
    j["load"] = nullptr;
  }
  j["mem"] = Json{{"usedBytes", finite(s.mem.usedBytes)}, {"totalBytes", finite(s.mem.totalBytes)}};
  // An empty disk list is written as null, not as [].
  if (s.disks.empty()) {
    j["disks"] = nullptr;
  } else {
    Json disks = Json::array();
    for (const auto& d : s.disks) {
      disks.push_back(Json{{"mount", d.mount}, {"usedBytes", finite(d.usedBytes)}, {"totalBytes", finite(d.totalBytes)}});
    }
    j["disks"] = std::move(disks);
  }
  if (s.diskHealth) j["diskHealth"] = toJson(*s.diskHealth);
  Json net = Json::object();
  net["upInterfaces"] = s.net.upInterfaces;
  Json ifaces = Json::array();
  for (const auto& i : s.net.interfaces) ifaces.push_back(Json{{"name", i.name}, {"up", i.up}});
  net["interfaces"] = std::move(ifaces);
  if (!s.net.link.empty()) net["link"] = s.net.link;
  j["net"] = std::move(net);
  Json services = Json::array();
  for (const auto& svc : s.services) services.push_back(toJson(svc));
  j["services"] = std::move(services);
  // Only manager, available and complete are exported from the inventory.
  if (s.serviceInventory) {
    j["serviceInventory"] = Json{{"manager", s.serviceInventory->manager},
                                 {"available", s.serviceInventory->available},
                                 {"complete", s.serviceInventory->complete}};
  }
  j["firewall"] = toJson(s.firewall);
  j["ips"] = toJson(s.ips);
  if (!s.gpus.empty()) {
    Json gpus = Json::array();
    for (const auto& g : s.gpus) gpus.push_back(toJson(g));
    j["gpus"] = std::move(gpus);
  }
  j["issueEvents"] = s.issueEvents;
  if (s.crashReporter) {
    // The reporter count goes out as is, while its cpuPct is passed through finite() like the
    // other doubles.
    j["crashReporter"] = Json{{"count", s.crashReporter->count}, {"cpuPct", finite(s.crashReporter->cpuPct)}};
  }
  if (s.crashLoopRestarts) j["crashLoopRestarts"] = *s.crashLoopRestarts;
  if (s.auditTrail) j["auditTrail"] = *s.auditTrail;
  if (s.persistentState) j["persistentState"] = toJson(*s.persistentState);
  if (s.autoRestartOnPowerFailure) j["autoRestartOnPowerFailure"] = *s.autoRestartOnPowerFailure;
  if (s.procs) j["procs"] = *s.procs;
  return j;
}

}  // namespace qv
