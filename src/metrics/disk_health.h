// Disk health from SMART (through `smartctl`, cached for 15 minutes) and
// repair detection: whether a filesystem check or repair program runs, so the
// watchdog and the lockup guard hold off restarts and reboots meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/runners.h"
#include "platform/procfs.h"

namespace qv {

struct DiskDevice {
  std::string device;
  std::string status;  // "ok", "failing" or "unknown"
  std::optional<int64_t> badSectors;
  bool system = false;
  std::string model;
};

struct DiskHealth {
  std::vector<DiskDevice> devices;
  std::vector<std::string> readOnlyMounts;
  std::string source;
  bool smartAvailable = false;

  bool failing() const;
  std::string summary() const;
};

std::string smartStatusFromReport(std::string_view report);
std::optional<int64_t> badSectorsFromReport(std::string_view report);
std::string smartctlModel(std::string_view report);
std::string wholeDiskName(std::string_view device);

// One device line of `smartctl --scan`: "/dev/sda -d sat # /dev/sda [SAT], ATA device".
struct ScannedDevice {
  std::string path;
  std::string type;  // the -d argument, "" when the line has none
};
// At most 16 devices; lines whose first field is not a /dev/ path are skipped.
std::vector<ScannedDevice> parseSmartctlScan(std::string_view text);

inline constexpr size_t kMaxSmartDevices = 16;
inline constexpr auto kSmartRescanInterval = std::chrono::seconds(900);

// The SMART scan and its cache. The lock guards only the cached values: a
// scan runs outside it, and readers that arrive meanwhile get the previous
// result instead of waiting for up to 17 bounded commands.
class SmartCache {
 public:
  // `systemDisks` names the whole disks under the root filesystem (kernel names).
  // `searchPath` is where smartctl is looked for (empty: the process's PATH);
  // without it nothing is started.
  SmartCache(CommandRunner& runner, Clock& clock, std::function<std::set<std::string>()> systemDisks,
             std::string searchPath = "");

  struct Snapshot {
    std::vector<DiskDevice> devices;
    std::string source;
  };
  Snapshot cachedSMARTDevices();
  std::vector<DiskDevice> smartctlDevices();

 private:
  CommandRunner& runner_;
  Clock& clock_;
  std::function<std::set<std::string>()> systemDisks_;
  std::string searchPath_;
  std::mutex mutex_;
  bool scanned_ = false;
  bool scanning_ = false;
  Clock::MonoTime scannedAt_{};
  Snapshot value_;
};

// diskHealthInfo: the cached SMART devices and the read-only mounts; absent
// when there is neither a device, a read-only mount nor a source.
std::optional<DiskHealth> diskHealthInfo(SmartCache& cache, std::vector<std::string> readOnlyMounts);

// The canonical repair program name for a process name on `platform`, or "".
std::string canonicalDiskRepairProcess(std::string_view platform, std::string_view processName);

struct DiskRepairActivity {
  bool known = false;  // the process list was obtained
  std::string name;    // the running repair program, or ""
};
DiskRepairActivity diskRepairActivityFrom(const std::optional<std::vector<platform::ProcessEntry>>& processes);
// From the live process list under /proc.
DiskRepairActivity currentDiskRepairActivity();

}  // namespace qv
