// Small readers of the kernel's /proc files that the metrics and the service
// inventory need: processes, uptime, load, memory and processor time. Each
// takes the root directory ("/proc") so tests can point it at a fixture tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::platform {

inline constexpr std::string_view kProcRoot = "/proc";

struct ProcessEntry {
  int pid = 0;
  // Base name of the executable (/proc/PID/exe); when that link cannot be
  // read, the base name of argv[0] if `comm` was cut at 15 characters, else `comm`.
  std::string name;
  // Every name the process answers to: `name`, and the name it was started
  // under when that differs (a symlink such as redis-server -> redis-check-rdb).
  std::vector<std::string> names;
};

// Every process visible under `procRoot`, at most `limit` of them, in pid
// order. nullopt when the directory itself cannot be listed.
std::optional<std::vector<ProcessEntry>> listProcesses(const std::string& procRoot = std::string(kProcRoot),
                                                       size_t limit = 65536);

// The name rule of ProcessEntry from the three raw values (exe link target,
// NUL-separated cmdline, comm), exposed for tests.
std::string processName(std::string_view exeTarget, std::string_view cmdline, std::string_view comm);
std::vector<std::string> processNames(std::string_view exeTarget, std::string_view cmdline, std::string_view comm);

// Seconds since boot from "uptime"; nullopt when unreadable.
std::optional<double> readUptimeSeconds(const std::string& procRoot = std::string(kProcRoot));

// The first three fields of "loadavg" that parse as numbers; nullopt when unreadable.
std::optional<std::vector<double>> readLoadAverage(const std::string& procRoot = std::string(kProcRoot));
std::vector<double> parseLoadAverage(std::string_view text);

struct MemoryFigures {
  uint64_t totalKiB = 0;
  uint64_t availableKiB = 0;
};
// MemTotal and MemAvailable (older kernels: MemFree + Buffers + Cached).
std::optional<MemoryFigures> readMemInfo(const std::string& procRoot = std::string(kProcRoot));
std::optional<MemoryFigures> parseMemInfo(std::string_view text);

struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
// The aggregate "cpu" line of "stat": idle and iowait count as not busy.
std::optional<CpuTimes> readCpuTimes(const std::string& procRoot = std::string(kProcRoot));
std::optional<CpuTimes> parseCpuTimes(std::string_view text);

// The IPv4 default gateway of "net/route" (the calling process's network
// namespace): the up default route through a gateway with the lowest
// metric, dotted; empty when there is none or the table cannot be read.
std::string readDefaultGateway(const std::string& procRoot = std::string(kProcRoot));
std::string parseDefaultGateway(std::string_view routeTable);

// Reads a small text file whole, at most `limit` bytes; nullopt when it cannot be opened.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit = 1 << 20);

// Processes per owner as the kernel shows them: one readdir of `procRoot` and
// one fstatat per numeric entry (the directory's owner is the process's
// effective uid, also for non-dumpable processes whose inner files read as
// root). No file is read, so a scan of 500 processes stays near a millisecond.
struct ProcessOwnerCounts {
  int64_t total = 0;
  std::vector<std::pair<uint32_t, int64_t>> perUid;  // uid order
};
// nullopt when the directory cannot be listed; entries that vanish between
// readdir and fstatat are skipped. At most `limit` processes are counted.
std::optional<ProcessOwnerCounts> countProcessesByOwner(const std::string& procRoot = std::string(kProcRoot),
                                                        size_t limit = 1u << 22);

// The smaller of "sys/kernel/pid_max" and "sys/kernel/threads-max"; 0 when
// either cannot be read.
int64_t readProcessLimit(const std::string& procRoot = std::string(kProcRoot));

// This process's soft RLIMIT_NPROC; 0 when unlimited or unknown.
int64_t softProcessLimitPerUser();

}  // namespace qv::platform
