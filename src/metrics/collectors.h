// Parse rules of the metrics collectors over the text that tools and kernel
// files give, kept apart from running anything so each can be checked on
// recorded output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mounts.h"

namespace qv {

struct GPU {
  int64_t index = 0;
  std::string vendor;  // "nvidia" or "amd"
  std::string name;
  double tempC = 0;
  double utilPct = 0;
  double memUsedMB = 0;
  double memTotalMB = 0;
  double powerW = 0;
  double fanPct = 0;
};

struct PowerInfo {
  double watts = 0;
  std::string source;
  std::string scope;
};

struct Disk {
  std::string mount;
  double usedBytes = 0;
  double totalBytes = 0;
};

// A trimmed float, 0 when it is not a finite number.
double pf(std::string_view text);
// A trimmed decimal integer, 0 when it does not parse.
int64_t atoiSafe(std::string_view text);

// The hottest plausible reading: values beyond +-1000 are milli-degrees;
// only [-40, 150] degrees Celsius is believed.
std::optional<double> hostTemperatureFromReadings(const std::vector<double>& raw);

// fail2ban stamps its lines in the host's local time, so the window is
// compared in local civil time.
using LocalTime = std::chrono::local_time<std::chrono::milliseconds>;
LocalTime localWallTime(std::chrono::system_clock::time_point t);

// The bans of the last hour: among the last 2000 lines, those containing
// " Ban " whose "YYYY-MM-DD HH:MM:SS,mmm" stamp at the start lies within the
// hour up to `now`. "Restore Ban" lines (fail2ban re-applies old bans at each
// restart) and lines without a stamp never count, so old bans on a quiet host
// cannot hold a spike.
int64_t countBanLines(std::string_view logText, LocalTime now);

std::vector<GPU> parseNvidiaSmi(std::string_view text);
std::vector<GPU> parseRocmSmi(std::string_view text);
// The "Instantaneous power reading" of `ipmitool dcmi power reading`, in watts.
std::optional<double> parseIpmiPowerReading(std::string_view text);
// BMC reading when present, else the sum of the GPUs' plausible power draws.
std::optional<PowerInfo> hostPowerFrom(std::optional<double> bmcWatts, const std::vector<GPU>& gpus);

// Used and total bytes of each real disk filesystem; `usage` answers statvfs.
struct DiskUsageReader {
  virtual ~DiskUsageReader() = default;
  virtual std::optional<platform::FilesystemUsage> usage(const std::string& mountPoint) = 0;
};
std::vector<Disk> disksFromMounts(const std::vector<platform::MountEntry>& table, DiskUsageReader& reader);
// Mount points of writable disk filesystems that every mount of their device has read-only.
std::vector<std::string> readOnlyDiskMounts(const std::vector<platform::MountEntry>& table);

}  // namespace qv
