// The metrics snapshot: one point-in-time record of the host that "/metrics",
// "/services", the monitor loop, the reporter and the MCP tools all read.
// A value record; its JSON form keeps the field order and the left-out rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/state_health.h"
#include "json/json.h"
#include "metrics/collectors.h"
#include "metrics/disk_health.h"
#include "metrics/service_inventory.h"

namespace qv {

struct Bytes2 {
  double usedBytes = 0;
  double totalBytes = 0;
};

struct Iface {
  std::string name;
  bool up = false;
};

struct Net {
  int64_t upInterfaces = 0;
  std::vector<Iface> interfaces;
  std::string link;
};

struct Firewall {
  std::optional<bool> ufwActive;
};

struct IPS {
  bool fail2banRunning = false;
  int64_t bansLastHour = 0;
};

struct CrashReporterInfo {
  int64_t count = 0;
  double cpuPct = 0;
};

struct MetricsSnapshot {
  int schema = 1;
  std::string name;
  std::string os;
  std::string arch;
  int64_t uptimeSec = 0;
  std::optional<double> cpuPct;
  std::optional<double> temperatureC;
  std::optional<PowerInfo> power;
  std::optional<std::vector<double>> load;
  Bytes2 mem;
  std::vector<Disk> disks;  // written as null when empty
  std::optional<DiskHealth> diskHealth;
  Net net;
  std::vector<Service> services;
  std::optional<ServiceInventoryInfo> serviceInventory;
  Firewall firewall;
  IPS ips;
  std::vector<GPU> gpus;
  int64_t issueEvents = 0;
  std::optional<CrashReporterInfo> crashReporter;
  std::optional<int64_t> crashLoopRestarts;
  // Records owned by other subsystems, already in their JSON form.
  std::optional<Json> auditTrail;
  std::optional<PersistentStateHealth> persistentState;
  std::optional<bool> autoRestartOnPowerFailure;
  std::optional<Json> procs;
};

Json toJson(const MetricsSnapshot& s);
Json toJson(const DiskHealth& h);
Json toJson(const Service& s);
Json toJson(const Firewall& f);
Json toJson(const IPS& i);
Json toJson(const PersistentStateHealth& h);

}  // namespace qv
