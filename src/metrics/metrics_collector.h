// collectMetrics: runs every collector once, in a fixed order, and returns a
// fresh snapshot. Kernel files and system calls give most values; optional
// host tools (smartctl, ufw, fail2ban, nvidia-smi, rocm-smi, ipmitool) run
// only when present. The agent builds one collector and shares it, because it
// keeps the few caches: SMART, the MySQL identity receipts and the
// processor-time baseline.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/runners.h"
#include "metrics/disk_health.h"
#include "metrics/metrics_snapshot.h"
#include "metrics/mysql_identity.h"
#include "metrics/service_inventory.h"
#include "platform/procfs.h"
#include "platform/service_manager.h"

namespace qv {

// Values owned by other subsystems; each is optional so this layer does not
// depend on them. Unset hooks give the field's empty value.
struct MetricsHooks {
  std::function<std::string()> osPretty;
  std::function<int64_t()> issueEventTotal;
  std::function<std::optional<int64_t>()> crashLoopRestartTotal;
  std::function<std::optional<Json>()> auditTrailInfo;
  std::function<std::optional<PersistentStateHealth>()> persistentStateHealth;
  std::function<std::optional<Json>()> latestProcInfo;
};

struct MetricsEnvironment {
  std::string name;  // the configured agent name
  std::string procRoot = "/proc";
  std::string sysRoot = "/sys";
  std::string mountTable = "/proc/self/mounts";
  // Where optional tools are looked up; empty: the process's PATH.
  std::string searchPath;
  std::vector<std::string> fail2banLogs = {"/var/log/fail2ban.log", "/opt/homebrew/var/log/fail2ban.log"};
  std::string ufwConfig = "/etc/ufw/ufw.conf";
  bool probeT3 = true;
  // Where a MySQL (MariaDB) server executable may be; unset: the usual places.
  std::optional<std::vector<std::string>> mysqlCandidates;
  // The processor-time window when no recent baseline exists.
  std::chrono::milliseconds cpuSampleWindow{50};
};

class MetricsCollector {
 public:
  // Every tool runs through `runner`; the inventory lists what `manager`
  // carries. Both must outlive the collector.
  MetricsCollector(CommandRunner& runner, Clock& clock, platform::ServiceManager& manager,
                   MetricsEnvironment env, MetricsHooks hooks);

  MetricsSnapshot collectMetrics();
  ServiceDetection detectServicesWithStatus();
  SmartCache& smartCache() { return smart_; }
  // The cached SMART devices and the read-only mounts of the mount table now
  // (the watchdog's disk checks); absent as in the snapshot.
  std::optional<DiskHealth> currentDiskHealth();
  MysqlServerIdentity& mysqlIdentity() { return mysql_; }

  // Collectors, each usable alone.
  std::optional<double> cpuPercent();
  std::optional<double> hostTemperatureC();
  std::optional<bool> firewallInfo();
  IPS ipsInfo(const std::optional<std::vector<platform::ProcessEntry>>& processes);
  int64_t countBansLastHour();
  std::vector<GPU> collectGPU();
  std::optional<PowerInfo> hostPowerInfo(const std::vector<GPU>& gpus);

 private:
  std::string findTool(std::string_view name) const;
  ServiceDetection detect(const std::optional<std::vector<platform::ProcessEntry>>& processes);

  CommandRunner& runner_;
  Clock& clock_;
  MetricsEnvironment env_;
  platform::ServiceManager& manager_;
  MetricsHooks hooks_;
  SmartCache smart_;
  MysqlServerIdentity mysql_;

  std::mutex cpuMutex_;
  std::optional<platform::CpuTimes> cpuBaseline_;
  Clock::MonoTime cpuBaselineAt_{};
};

// Crash reporters of Linux (systemd-coredump, apport, abrt) among the processes.
int64_t crashReporterCount(const std::vector<platform::ProcessEntry>& processes);
// Percent busy between two readings; nullopt when no time passed.
std::optional<double> cpuPercentBetween(const platform::CpuTimes& before, const platform::CpuTimes& after);

}  // namespace qv
