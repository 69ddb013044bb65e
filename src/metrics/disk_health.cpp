#include "metrics/disk_health.h"

#include <algorithm>
#include <cstdint>

#include "core/text.h"
#include "platform/block_devices.h"
#include "platform/exec_path.h"
#include "platform/line_fields.h"
#include "platform/system_info.h"

namespace qv {
namespace {

// Only letters, digits, "_-,+.:" and, for paths, "/" are allowed. A leading dash is refused, so a
// value cannot be taken by smartctl as an option.
bool plausibleDeviceArgument(std::string_view s, bool path) {
  if (s.empty() || s.size() > 128 || s[0] == '-') return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == ',' || c == '+' || c == '.' || c == ':' || (path && c == '/');
  });
}

}  // namespace

bool DiskHealth::failing() const {
  // A read-only disk mount alone is enough to count as failing, whatever SMART reports.
  if (!readOnlyMounts.empty()) return true;
  return std::any_of(devices.begin(), devices.end(), [](const DiskDevice& d) {
    return d.status == "failing" || (d.badSectors && *d.badSectors > 0);
  });
}

std::string DiskHealth::summary() const {
  std::vector<std::string> parts;
  for (const auto& d : devices) {
    // Per device, a failing verdict is reported in place of its bad-sector count. For example, the
    // summary reads "/dev/sda SMART failing; read-only filesystem: /a, /b".
    if (d.status == "failing") {
      parts.push_back(d.device + " SMART failing");
    } else if (d.badSectors && *d.badSectors > 0) {
      parts.push_back(d.device + " has " + std::to_string(*d.badSectors) + " bad sectors");
    }
  }
  if (!readOnlyMounts.empty()) {
    std::string mounts;
    for (const auto& m : readOnlyMounts) mounts += (mounts.empty() ? "" : ", ") + m;
    parts.push_back("read-only filesystem: " + mounts);
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

std::string smartStatusFromReport(std::string_view report) {
  std::string r = toLowerAscii(report);
  // The pass phrases are checked first, so a report with both a pass line and a failing phrase is
  // reported as "ok".
  if (containsText(r, "self-assessment test result: passed") ||
      containsText(r, "health status: ok"))
    return "ok";
  for (std::string_view bad : {"self-assessment test result: failed", "health status: failed",
                               "failing_now", "smart health status: failing"}) {
    if (containsText(r, bad)) return "failing";
  }
  // A report with none of these phrases is "unknown", which neither failing() nor summary() treats
  // as a fault.
  return "unknown";
}

std::optional<int64_t> badSectorsFromReport(std::string_view report) {
  std::optional<int64_t> sum;
  for (auto line : splitText(report, "\n")) {
    std::string l = toLowerAscii(line);
    // Reallocated and pending sector lines are summed together into one count.
    if (!containsText(l, "reallocated_sector_ct") && !containsText(l, "current_pending_sector"))
      continue;
    auto f = platform::whiteSpaceFields(line);
    if (f.empty()) continue;
    // The raw value is the last field. "8(2)" is cut at the parenthesis to 8, while a field that
    // starts with a parenthesis does not parse and its line is skipped.
    std::string_view raw = f.back();
    if (auto paren = raw.find('('); paren != std::string_view::npos && paren > 0)
      raw = raw.substr(0, paren);
    auto v = parseInt64(trimSpace(raw));
    if (!v) continue;
    // A sum that would overflow stops at the representable limit on its side.
    int64_t base = sum.value_or(0);
    int64_t next = 0;
    sum = __builtin_add_overflow(base, *v, &next) ? (*v > 0 ? INT64_MAX : INT64_MIN) : next;
  }
  // nullopt when no counted line parsed, so having no data stays distinct from a count of zero.
  return sum;
}

std::string smartctlModel(std::string_view report) {
  for (auto line : splitText(report, "\n")) {
    std::string l = toLowerAscii(line);
    if ((startsWith(l, "device model") || startsWith(l, "model number")) &&
        containsText(line, ":")) {
      // The value is the trimmed text after the first colon; the key itself is matched at the
      // start of the lowercased line.
      return std::string(trimSpace(cut(line, ":").after));
    }
  }
  return "";
}

std::string wholeDiskName(std::string_view device) {
  auto name = trimSpace(device);
  if (startsWith(name, "/dev/")) name.remove_prefix(5);
  if (name.empty()) return "";
  if (startsWith(name, "disk")) {
    // For example, disk2s1 becomes disk2: the name is cut at the first 's' after the "disk"
    // prefix.
    auto s = name.find('s', 4);
    return std::string(s == std::string_view::npos ? name : name.substr(0, s));
  }
  if (startsWith(name, "nvme")) {
    // For example, nvme0n1p2 becomes nvme0n1. A name whose text after the last 'p' is not all
    // digits is kept whole.
    auto p = name.rfind('p');
    if (p != std::string_view::npos && p > 0 && p + 1 < name.size()) {
      auto rest = name.substr(p + 1);
      if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::string(name.substr(0, p));
      }
    }
    return std::string(name);
  }
  while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.remove_suffix(1);
  return std::string(name);
}

std::vector<ScannedDevice> parseSmartctlScan(std::string_view text) {
  std::vector<ScannedDevice> out;
  for (auto line : splitText(text, "\n")) {
    // The listing stops once kMaxSmartDevices devices are taken, so later lines are ignored.
    if (out.size() >= kMaxSmartDevices) break;
    auto f = platform::whiteSpaceFields(line);
    if (f.empty() || !startsWith(f[0], "/dev/")) continue;
    if (!plausibleDeviceArgument(f[0], true)) continue;
    ScannedDevice d{std::string(f[0]), ""};
    // "-d TYPE" before the comment: the probe must speak the same protocol.
    for (size_t i = 1; i + 1 < f.size() && f[i] != "#"; ++i) {
      if (f[i] == "-d" && plausibleDeviceArgument(f[i + 1], false)) {
        d.type = std::string(f[i + 1]);
        break;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

SmartCache::SmartCache(CommandRunner& runner, Clock& clock,
                       std::function<std::set<std::string>()> systemDisks, std::string searchPath)
    : runner_(runner),
      clock_(clock),
      systemDisks_(std::move(systemDisks)),
      searchPath_(std::move(searchPath)) {}

std::vector<DiskDevice> SmartCache::smartctlDevices() {
  std::string tool = searchPath_.empty() ? platform::findExecutable("smartctl")
                                         : platform::findExecutable("smartctl", searchPath_);
  // If smartctl is not found, no command runs and the result is empty.
  if (tool.empty()) return {};
  std::string scan = runner_.run("smartctl", {"--scan"});
  if (trimSpace(scan).empty()) return {};
  // Without a callback, or with an empty set, no device is marked as a system disk.
  std::set<std::string> systemDisks = systemDisks_ ? systemDisks_() : std::set<std::string>{};
  std::vector<DiskDevice> out;
  for (const auto& dev : parseSmartctlScan(scan)) {
    // -i adds the identity section, where the model line is.
    std::vector<std::string> args = {"-H", "-A", "-i"};
    if (!dev.type.empty()) {
      args.push_back("-d");
      args.push_back(dev.type);
    }
    args.push_back(dev.path);
    std::string report = runner_.run("smartctl", args);
    // A device whose report is empty is left out rather than listed as unknown.
    if (trimSpace(report).empty()) continue;
    DiskDevice d;
    d.device = dev.path;
    d.status = smartStatusFromReport(report);
    d.badSectors = badSectorsFromReport(report);
    d.system = !systemDisks.empty() && platform::deviceIsOneOf(dev.path, systemDisks);
    d.model = smartctlModel(report);
    out.push_back(std::move(d));
  }
  return out;
}

SmartCache::Snapshot SmartCache::cachedSMARTDevices() {
  {
    std::lock_guard lock(mutex_);
    auto now = clock_.monotonic();
    // A scan is due on first use or once kSmartRescanInterval has passed. While one is running,
    // other callers get the previous value, which is empty before the first scan ends.
    bool due = !scanned_ || now - scannedAt_ >= kSmartRescanInterval;
    if (!due || scanning_) return value_;
    scanning_ = true;
  }
  // The scan runs outside the lock, so readers are not held up by smartctl; scanning_ keeps a
  // second caller from starting another meanwhile.
  std::vector<DiskDevice> devices;
  try {
    devices = smartctlDevices();
  } catch (...) {
    // Keep the cache usable; an empty scan is retried after the interval.
  }
  std::lock_guard lock(mutex_);
  // An empty scan clears source, which diskHealthInfo reads as SMART being unavailable.
  value_.source = devices.empty() ? "" : "smartctl";
  value_.devices = std::move(devices);
  scanned_ = true;
  scanning_ = false;
  // The time is taken after the scan, so the interval counts from its end.
  scannedAt_ = clock_.monotonic();
  return value_;
}

std::optional<DiskHealth> diskHealthInfo(SmartCache& cache,
                                         std::vector<std::string> readOnlyMounts) {
  auto snap = cache.cachedSMARTDevices();
  DiskHealth h;
  h.devices = std::move(snap.devices);
  h.source = std::move(snap.source);
  h.smartAvailable = !h.source.empty();
  h.readOnlyMounts = std::move(readOnlyMounts);
  // nullopt when there are no devices, no read-only mounts and no source, so a host with nothing
  // to report has no disk-health entry.
  if (h.devices.empty() && h.readOnlyMounts.empty() && h.source.empty()) return std::nullopt;
  return h;
}

std::string canonicalDiskRepairProcess(std::string_view platform, std::string_view processName) {
  std::string n = toLowerAscii(trimSpace(processName));
  // Directories are stripped on either separator and ".exe" is removed. For example,
  // "C:\\Windows\\CHKDSK.EXE" becomes "chkdsk".
  if (auto slash = n.find_last_of("/\\"); slash != std::string::npos) n = n.substr(slash + 1);
  if (endsWith(n, ".exe")) n.resize(n.size() - 4);
  if (n.empty()) return "";
  static const std::set<std::string_view> kRepair = {"e2fsck",  "btrfsck",   "dosfsck",
                                                     "ntfsfix", "xfs_check", "xfs_repair"};
  // chkdsk counts only when the platform is "windows"; the fsck family and the listed tools count
  // everywhere.
  if (n == "fsck" || startsWith(n, "fsck_") || startsWith(n, "fsck.") ||
      (n == "chkdsk" && platform == "windows") || kRepair.contains(n)) {
    return n;
  }
  return "";
}

DiskRepairActivity diskRepairActivityFrom(
    const std::optional<std::vector<platform::ProcessEntry>>& processes) {
  // The first field is false only when no process list could be read. Once a list is read it is
  // true, whether or not a repair tool was found.
  if (!processes) return {false, ""};
  for (const auto& p : *processes) {
    for (const auto& n : p.names) {
      // The first matching name, across processes in list order, is returned.
      if (auto c = canonicalDiskRepairProcess(platform::kPlatformName, n); !c.empty())
        return {true, c};
    }
  }
  return {true, ""};
}

DiskRepairActivity currentDiskRepairActivity() {
  return diskRepairActivityFrom(platform::listProcesses());
}

}  // namespace qv
