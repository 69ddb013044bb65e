/*
 * Fills one MetricsSnapshot per collectMetrics call by reading kernel files under the configured
 * roots, running optional host tools through the shared runner only when findTool locates them,
 * and asking the hooks for fields owned elsewhere. One process list is taken per snapshot and
 * handed to service detection, the fail2ban check and the crash-reporter count. The processor
 * reading keeps its last sample as a baseline under cpuMutex_, so close calls reuse it instead of
 * sleeping. The SMART cache and the MySQL identity are members built once in the constructor, so
 * their caches last across calls.
 */
#include "metrics/metrics_collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <set>

#include "base/unique_fd.h"
#include "core/file_tail.h"
#include "core/text.h"
#include "metrics/t3_probe.h"
#include "platform/block_devices.h"
#include "platform/exec_path.h"
#include "platform/mounts.h"
#include "platform/firewall_posture.h"
#include "platform/net_interfaces.h"
#include "platform/sensors.h"
#include "platform/system_info.h"

namespace qv {
namespace {

// A baseline younger than this is too short a window; one older says little about now.
constexpr auto kCpuBaselineMin = std::chrono::milliseconds(250);
constexpr auto kCpuBaselineMax = std::chrono::seconds(120);
// The byte budget for each fail2ban log tail: 8u << 20 is 8,388,608 bytes (8 MiB).
constexpr size_t kBanLogTailBytes = 8u << 20;

// Adapts platform::filesystemUsage to the DiskUsageReader interface that disksFromMounts takes.
class StatvfsReader final : public DiskUsageReader {
 public:
  std::optional<platform::FilesystemUsage> usage(const std::string& mountPoint) override {
    return platform::filesystemUsage(mountPoint);
  }
};

// Returns the first line of the file that contains the needle, reading at most 1 << 20 bytes; ""
// both when the file cannot be read and when no line matches.
std::string grepFile(const std::string& path, std::string_view needle) {
  auto text = platform::readSmallFile(path, 1 << 20);
  if (!text) return "";
  for (auto line : splitText(*text, "\n")) {
    if (containsText(line, needle)) return std::string(line);
  }
  return "";
}

}  // namespace

// Busy share of the elapsed ticks, e.g. busy 100→150 and total 1000→1200 gives 100 × 50 / 200 =
// 25. A total that did not grow or a busy count that fell gives nullopt, and the clamp keeps the
// result within 0..100.
std::optional<double> cpuPercentBetween(const platform::CpuTimes& before, const platform::CpuTimes& after) {
  if (after.total <= before.total || after.busy < before.busy) return std::nullopt;
  double pct = 100.0 * static_cast<double>(after.busy - before.busy) / static_cast<double>(after.total - before.total);
  if (!std::isfinite(pct)) return std::nullopt;
  return std::clamp(pct, 0.0, 100.0);
}

// Counts processes whose name exactly equals one of the four reporter names, so two apport
// processes count as 2.
int64_t crashReporterCount(const std::vector<platform::ProcessEntry>& processes) {
  static const std::set<std::string_view> kReporters = {"systemd-coredump", "apport", "abrt-hook-ccpp", "abrtd"};
  int64_t n = 0;
  for (const auto& p : processes) {
    if (kReporters.contains(p.name)) ++n;
  }
  return n;
}

// Members are built in declaration order, and env_ comes before smart_ and mysql_, so the lambda
// and the candidate list below read env_ after env has been moved into it; the moved-from env must
// not be used here.
MetricsCollector::MetricsCollector(CommandRunner& runner, Clock& clock,
                                   platform::ServiceManager& manager, MetricsEnvironment env,
                                   MetricsHooks hooks)
    : runner_(runner),
      clock_(clock),
      env_(std::move(env)),
      manager_(manager),
      hooks_(std::move(hooks)),
      smart_(
          runner, clock,
          [sysRoot = env_.sysRoot, mounts = env_.mountTable] {
            // Runs each time the SMART cache asks: it finds the root block device from the mount
            // table, and an empty result gives an empty set, so no disk is marked as a system
            // disk.
            platform::BlockPaths paths;
            paths.sysRoot = sysRoot;
            paths.mountTable = mounts;
            auto root = platform::rootBlockDevice(paths);
            return root.empty() ? std::set<std::string>{}
                                : platform::wholeDisksBeneath(sysRoot, root);
          },
          env_.searchPath),
      mysql_(runner, clock,
             env_.mysqlCandidates ? *env_.mysqlCandidates
                                  : MysqlServerIdentity::defaultCandidates()) {}

// An empty string means the tool was not found; every optional tool is gated on this check.
std::string MetricsCollector::findTool(std::string_view name) const {
  return env_.searchPath.empty() ? platform::findExecutable(name) : platform::findExecutable(name, env_.searchPath);
}

// Reuses the stored baseline when it is 250 ms to 120 s old, so no sleep is needed. Otherwise it
// takes two readings cpuSampleWindow apart (50 ms by default). Either way the newest reading
// becomes the next baseline.
std::optional<double> MetricsCollector::cpuPercent() {
  auto now = clock_.monotonic();
  auto current = platform::readCpuTimes(env_.procRoot);
  if (!current) return std::nullopt;
  std::optional<platform::CpuTimes> before;
  {
    std::lock_guard lock(cpuMutex_);
    // A call 10 s after the previous one uses that call's reading as its "before" value; a call
    // 100 ms later falls outside the window and samples afresh.
    if (cpuBaseline_ && now - cpuBaselineAt_ >= kCpuBaselineMin && now - cpuBaselineAt_ <= kCpuBaselineMax) {
      before = cpuBaseline_;
    }
  }
  if (!before) {
    // The lock is not held across the sleep or the file read, so concurrent callers may each
    // sample, and the last one to store sets the baseline.
    before = current;
    clock_.sleepFor(env_.cpuSampleWindow);
    now = clock_.monotonic();
    current = platform::readCpuTimes(env_.procRoot);
    if (!current) return std::nullopt;
  }
  {
    std::lock_guard lock(cpuMutex_);
    cpuBaseline_ = current;
    cpuBaselineAt_ = now;
  }
  return cpuPercentBetween(*before, *current);
}

std::optional<double> MetricsCollector::hostTemperatureC() {
  return hostTemperatureFromReadings(platform::readTemperatureSensors(env_.sysRoot));
}

// Returns nullopt when ufw is absent. sudo -n fails instead of prompting; empty output falls back
// to the first line of the config file that contains "ENABLED". ufwStateFromText decides on
// whichever text is left.
std::optional<bool> MetricsCollector::firewallInfo() {
  if (findTool("ufw").empty()) return std::nullopt;
  std::string text = runner_.run("sudo", {"-n", "ufw", "status"});
  if (text.empty()) text = grepFile(env_.ufwConfig, "ENABLED");
  return platform::ufwStateFromText(text);
}

// The first log that can be read gives the answer, and later logs are not consulted even when it
// has no bans. When no log can be read, the count is 0.
int64_t MetricsCollector::countBansLastHour() {
  for (const auto& path : env_.fail2banLogs) {
    if (auto text = tailRegularFile(path, kBanLogTailBytes, TailLinks::kFollow)) {
      return countBanLines(*text, localWallTime(clock_.now()));
    }
  }
  return 0;
}

IPS MetricsCollector::ipsInfo(const std::optional<std::vector<platform::ProcessEntry>>& processes) {
  IPS out;
  // Without fail2ban-client the result keeps its defaults (not running, 0 bans), and no log is
  // read.
  if (findTool("fail2ban-client").empty()) return out;
  out.fail2banRunning = !runner_.run("sudo", {"-n", "fail2ban-client", "ping"}).empty();
  if (!out.fail2banRunning && processes) {
    // The process list already taken answers what pgrep -x would.
    for (const auto& p : *processes) {
      // Any name of any process equal to "fail2ban-server" marks fail2ban as running.
      for (const auto& n : p.names) out.fail2banRunning = out.fail2banRunning || n == "fail2ban-server";
    }
  }
  out.bansLastHour = countBansLastHour();
  return out;
}

// rocm-smi is tried only when nvidia-smi is missing or its output parsed to no GPUs. The rocm-smi
// result is returned as is, even when empty.
std::vector<GPU> MetricsCollector::collectGPU() {
  if (!findTool("nvidia-smi").empty()) {
    auto gpus = parseNvidiaSmi(runner_.run(
        "nvidia-smi", {"--query-gpu=index,name,temperature.gpu,utilization.gpu,memory.used,memory.total,power.draw,"
                       "fan.speed",
                       "--format=csv,noheader,nounits"}));
    if (!gpus.empty()) return gpus;
  }
  if (!findTool("rocm-smi").empty()) {
    return parseRocmSmi(
        runner_.run("rocm-smi", {"--showtemp", "--showuse", "--showpower", "--showmeminfo", "vram", "--csv"}));
  }
  return {};
}

std::optional<PowerInfo> MetricsCollector::hostPowerInfo(const std::vector<GPU>& gpus) {
  std::optional<double> bmc;
  // The BMC reading is taken only when ipmitool is found; hostPowerFrom combines it with the GPU
  // figures, so the GPUs must be collected first.
  if (!findTool("ipmitool").empty()) bmc = parseIpmiPowerReading(runner_.run("ipmitool", {"dcmi", "power", "reading"}));
  return hostPowerFrom(bmc, gpus);
}

ServiceDetection MetricsCollector::detect(const std::optional<std::vector<platform::ProcessEntry>>& processes) {
  ServiceInventorySources sources;
  sources.manager = &manager_;
  // The lambda holds this, so the MySQL check runs through mysql_ and its receipts only if the
  // inventory calls it.
  sources.databaseServerKind = [this] { return mysql_.installedDatabaseServerKind(); };
  if (env_.probeT3) sources.t3Running = [] { return t3EnvironmentIsRunning(); };
  return qv::detectServicesWithStatus(sources, processes);
}

ServiceDetection MetricsCollector::detectServicesWithStatus() {
  return detect(platform::listProcesses(env_.procRoot));
}

std::optional<DiskHealth> MetricsCollector::currentDiskHealth() {
  std::vector<std::string> readOnly;
  // An unreadable mount table gives no read-only mounts, but the SMART devices are still reported.
  if (auto table = platform::readMountTable(env_.mountTable)) readOnly = readOnlyDiskMounts(*table);
  return diskHealthInfo(smart_, std::move(readOnly));
}

MetricsSnapshot MetricsCollector::collectMetrics() {
  MetricsSnapshot s;
  s.os = hooks_.osPretty ? hooks_.osPretty() : "";
  if (s.os.empty()) s.os = "Linux";
  // Readings at or above 9.0e15, and NaN (for which the comparison is false), leave uptimeSec at
  // 0.
  if (auto up = platform::readUptimeSeconds(env_.procRoot); up && *up < 9.0e15) {
    s.uptimeSec = static_cast<int64_t>(*up);
  }
  s.name = env_.name;
  s.arch = std::string(platform::archName());
  s.cpuPct = cpuPercent();
  s.temperatureC = hostTemperatureC();
  s.load = platform::readLoadAverage(env_.procRoot);
  if (auto mem = platform::readMemInfo(env_.procRoot); mem && mem->totalKiB > 0) {
    // The available amount is clamped so that used memory never goes negative. For example, a
    // total of 8,000,000 KiB with 2,000,000 KiB available gives 6,000,000 KiB used, or
    // 6,144,000,000 bytes. When meminfo is unreadable or the total is 0, mem stays at zero.
    uint64_t used = mem->availableKiB >= mem->totalKiB ? 0 : mem->totalKiB - mem->availableKiB;
    s.mem.usedBytes = static_cast<double>(used) * 1024.0;
    s.mem.totalBytes = static_cast<double>(mem->totalKiB) * 1024.0;
  }
  std::vector<std::string> readOnly;
  // The mount table is read once here and feeds both the usage list and the read-only list.
  if (auto table = platform::readMountTable(env_.mountTable)) {
    StatvfsReader reader;
    s.disks = disksFromMounts(*table, reader);
    readOnly = readOnlyDiskMounts(*table);
  }
  s.diskHealth = diskHealthInfo(smart_, std::move(readOnly));
  if (auto ifaces = platform::listNetInterfaces()) {
    for (const auto& i : *ifaces) {
      // Loopback interfaces are neither listed nor counted; upInterfaces counts only the listed
      // interfaces that are up.
      if (i.loopback) continue;
      s.net.interfaces.push_back(Iface{i.name, i.up});
      if (i.up) ++s.net.upInterfaces;
    }
  }
  // One process list serves the inventory, fail2ban and the crash-reporter count.
  auto processes = platform::listProcesses(env_.procRoot);
  auto detection = detect(processes);
  s.services = std::move(detection.services);
  s.serviceInventory = std::move(detection.inventory);
  s.firewall.ufwActive = firewallInfo();
  s.ips = ipsInfo(processes);
  s.gpus = collectGPU();
  // Must follow collectGPU, because the power figure uses the GPU readings.
  s.power = hostPowerInfo(s.gpus);
  s.issueEvents = hooks_.issueEventTotal ? hooks_.issueEventTotal() : 0;
  // Always present: the count is 0 when the process list could not be read, and cpuPct is always 0
  // here.
  s.crashReporter = CrashReporterInfo{processes ? crashReporterCount(*processes) : 0, 0};
  if (hooks_.crashLoopRestartTotal) s.crashLoopRestarts = hooks_.crashLoopRestartTotal();
  if (hooks_.auditTrailInfo) s.auditTrail = hooks_.auditTrailInfo();
  // When no hook is set, a default-constructed record is stored, so persistentState is never left
  // out.
  s.persistentState = hooks_.persistentStateHealth ? hooks_.persistentStateHealth()
                                                   : std::optional<PersistentStateHealth>(PersistentStateHealth{});
  if (hooks_.latestProcInfo) s.procs = hooks_.latestProcInfo();
  return s;
}

}  // namespace qv
