/*
 * Reads files under a proc root and parses them into small values. These cover process listings
 * and names, uptime, load averages, memory, aggregate CPU times, the default IPv4 gateway, and
 * process counts and limits. Each read* function fetches text through readSmallFile with a byte
 * cap and passes it to the matching parse* function. That function refuses malformed fields rather
 * than guessing. Failure yields nullopt, an empty string or 0, depending on the function. The proc
 * root is a parameter, so any directory laid out the same way can be read.
 */
#include "platform/procfs.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "base/unique_fd.h"
#include "platform/line_fields.h"

namespace qv::platform {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Accepts only a whole unsigned decimal string. Empty text, a sign, trailing characters or a value
// beyond 64 bits give nullopt.
std::optional<uint64_t> toUint(std::string_view text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// from_chars parses "inf" and "nan", so the isfinite check keeps callers to finite numbers.
std::optional<double> toDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Empty when the link is unreadable or the target fills all 4096 bytes and may be cut. readlink
// writes no NUL, hence the explicit length.
std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// Proc files report size 0, so this reads until end of file, up to `limit` bytes. Longer content
// is truncated without notice. O_NONBLOCK keeps a FIFO from hanging the open. A read error other
// than EINTR discards everything read so far.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Order of preference: the exe link's base name, then an argv[0] base name that extends a cut
// comm, then comm itself. Example: exe "/usr/sbin/nginx (deleted)" gives "nginx".
std::string processName(std::string_view exeTarget, std::string_view cmdline, std::string_view comm) {
  while (!comm.empty() && isSpace(comm.back())) comm.remove_suffix(1);
  if (!exeTarget.empty()) {
    // A replaced executable reads "/usr/sbin/nginx (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (exeTarget.ends_with(kDeleted)) exeTarget.remove_suffix(kDeleted.size());
    auto base = baseName(exeTarget);
    if (!base.empty()) return std::string(base);
  }
  // The kernel cuts comm to 15 characters; argv[0] carries the whole name
  // when the program did not rewrite it.
  if (comm.size() == 15) {
    // Example: comm "systemd-resolve" (15 characters) with argv[0] "/lib/systemd/systemd-resolved"
    // yields "systemd-resolved". An argv[0] that does not start with comm is treated as rewritten
    // and ignored.
    auto argv0 = cmdline.substr(0, cmdline.find('\0'));
    auto base = baseName(argv0);
    if (base.size() > comm.size() && base.starts_with(comm)) return std::string(base);
  }
  return std::string(comm);
}

std::vector<std::string> processNames(std::string_view exeTarget, std::string_view cmdline, std::string_view comm) {
  std::vector<std::string> out;
  std::string primary = processName(exeTarget, cmdline, comm);
  if (!primary.empty()) out.push_back(primary);
  // The name it was started under, whole: comm when it was not cut, else the
  // argv[0] base name that extends it.
  std::string started = processName("", cmdline, comm);
  // The started name is kept only when it differs from the primary and is not just the cut
  // 15-character comm. Example: exe base "dockerd" with comm "mytool" gives ["dockerd", "mytool"].
  // Equal names give one entry.
  if (!started.empty() && started != primary && (started.size() != 15 || started != comm)) {
    out.push_back(std::move(started));
  }
  return out;
}

// Only entries named by a positive decimal pid within int range count. The limit is applied in
// directory order, before the sort by pid, so a capped list keeps whichever processes readdir
// returned first.
std::optional<std::vector<ProcessEntry>> listProcesses(const std::string& procRoot, size_t limit) {
  DIR* d = ::opendir(procRoot.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<ProcessEntry> out;
  while (dirent* e = ::readdir(d)) {
    if (out.size() >= limit) break;
    auto pid = toUint(e->d_name);
    if (!pid || *pid == 0 || *pid > 0x7fffffff) continue;
    std::string dir = procRoot + "/" + e->d_name;
    auto comm = readSmallFile(dir + "/comm", 256);
    if (!comm) continue;  // the process ended meanwhile
    std::string exe = readLink(dir + "/exe");
    std::string_view c = *comm;
    while (!c.empty() && isSpace(c.back())) c.remove_suffix(1);
    std::string cmdline;
    // cmdline can only matter when comm may have been cut, so it is read just for 15-character
    // comms.
    if (c.size() == 15) cmdline = readSmallFile(dir + "/cmdline", 4096).value_or("");
    auto names = processNames(exe, cmdline, c);
    if (names.empty()) continue;
    std::string name = names.front();
    out.push_back(ProcessEntry{static_cast<int>(*pid), std::move(name), std::move(names)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

// The first field is seconds since boot. Negative or non-finite values give nullopt.
std::optional<double> readUptimeSeconds(const std::string& procRoot) {
  auto text = readSmallFile(procRoot + "/uptime", 4096);
  if (!text) return std::nullopt;
  auto f = whiteSpaceFields(*text);
  if (f.empty()) return std::nullopt;
  auto v = toDouble(f[0]);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

// Reads at most the first three fields (the 1, 5 and 15 minute averages). A bad field is dropped
// rather than failing, so the result can hold fewer than three values with later ones shifted
// forward.
std::vector<double> parseLoadAverage(std::string_view text) {
  std::vector<double> out;
  auto f = whiteSpaceFields(text);
  for (size_t i = 0; i < f.size() && i < 3; ++i) {
    if (auto v = toDouble(f[i]); v && *v >= 0) out.push_back(*v);
  }
  return out;
}

std::optional<std::vector<double>> readLoadAverage(const std::string& procRoot) {
  auto text = readSmallFile(procRoot + "/loadavg", 4096);
  if (!text) return std::nullopt;
  return parseLoadAverage(*text);
}

// A later duplicate key overwrites an earlier one. Without MemAvailable, available is MemFree +
// Buffers + Cached, e.g. 100000 + 20000 + 300000 = 420000 KiB. A missing MemTotal, or missing both
// MemAvailable and MemFree, gives nullopt.
std::optional<MemoryFigures> parseMemInfo(std::string_view text) {
  std::optional<uint64_t> total, available, memFree, buffers, cached;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto f = whiteSpaceFields(text.substr(start, end - start));
    start = end + 1;
    if (f.size() < 2) continue;
    auto v = toUint(f[1]);
    if (!v) continue;
    if (f[0] == "MemTotal:") total = v;
    else if (f[0] == "MemAvailable:") available = v;
    else if (f[0] == "MemFree:") memFree = v;
    else if (f[0] == "Buffers:") buffers = v;
    else if (f[0] == "Cached:") cached = v;
  }
  if (!total) return std::nullopt;
  MemoryFigures m;
  m.totalKiB = *total;
  if (available) m.availableKiB = *available;
  else if (memFree) m.availableKiB = *memFree + buffers.value_or(0) + cached.value_or(0);
  else return std::nullopt;
  return m;
}

std::optional<MemoryFigures> readMemInfo(const std::string& procRoot) {
  auto text = readSmallFile(procRoot + "/meminfo", 1 << 16);
  if (!text) return std::nullopt;
  return parseMemInfo(*text);
}

// Only the first line is read, and it must be the aggregate "cpu" line with at least four
// counters. Of the first eight, all add to total, and all but idle (4) and iowait (5) add to busy.
// Example: "cpu 10 0 5 80 5 0 0 0" gives total 100 and busy 15.
std::optional<CpuTimes> parseCpuTimes(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  auto f = whiteSpaceFields(line);
  if (f.size() < 5 || f[0] != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal (guest times are already in user/nice).
  CpuTimes t;
  for (size_t i = 1; i < f.size() && i <= 8; ++i) {
    auto v = toUint(f[i]);
    if (!v) return std::nullopt;
    t.total += *v;
    if (i != 4 && i != 5) t.busy += *v;
  }
  return t;
}

std::optional<CpuTimes> readCpuTimes(const std::string& procRoot) {
  auto text = readSmallFile(procRoot + "/stat", 4096);
  if (!text) return std::nullopt;
  return parseCpuTimes(*text);
}

namespace {

std::optional<uint32_t> toHex32(std::string_view text) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

// The header line is skipped. Among routes that are up, flagged as gateway routes, and have
// destination 0, mask 0 and a non-zero gateway, the lowest metric wins. On equal metrics the first
// listed wins, because a later route must be strictly lower to replace it.
std::string parseDefaultGateway(std::string_view routeTable) {
  constexpr uint32_t kRouteUp = 0x1;       // RTF_UP
  constexpr uint32_t kRouteGateway = 0x2;  // RTF_GATEWAY
  std::optional<uint32_t> best;
  uint64_t bestMetric = 0;
  size_t start = 0;
  bool header = true;
  while (start < routeTable.size()) {
    size_t end = routeTable.find('\n', start);
    if (end == std::string_view::npos) end = routeTable.size();
    auto f = whiteSpaceFields(routeTable.substr(start, end - start));
    start = end + 1;
    if (std::exchange(header, false)) continue;
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (f.size() < 8) continue;
    auto destination = toHex32(f[1]);
    auto gateway = toHex32(f[2]);
    auto flags = toHex32(f[3]);
    auto metric = toUint(f[6]);
    auto mask = toHex32(f[7]);
    if (!destination || !gateway || !flags || !metric || !mask) continue;
    if (*destination != 0 || *mask != 0 || *gateway == 0) continue;
    if ((*flags & kRouteUp) == 0 || (*flags & kRouteGateway) == 0) continue;
    if (best && *metric >= bestMetric) continue;
    best = *gateway;
    bestMetric = *metric;
  }
  if (!best) return "";
  // The kernel prints the address as it holds it in memory (network order
  // read as a native word), so the value goes back into in_addr unchanged.
  in_addr address{};
  std::memcpy(&address, &*best, sizeof address);
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return "";
  return text;
}

std::string readDefaultGateway(const std::string& procRoot) {
  auto text = readSmallFile(procRoot + "/net/route", 1 << 20);
  if (!text) return "";
  return parseDefaultGateway(*text);
}

// Counts numeric entries by the uid owning each directory, stopping once `limit` have been
// counted. An entry that vanishes between readdir and fstatat is skipped. perUid comes out of a
// std::map, so it is ordered by uid.
std::optional<ProcessOwnerCounts> countProcessesByOwner(const std::string& procRoot, size_t limit) {
  UniqueFd dirFd(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return std::nullopt;
  // fdopendir takes the descriptor; fstatat below needs one of its own.
  UniqueFd listFd(::fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0));
  if (!listFd) return std::nullopt;
  DIR* dir = ::fdopendir(listFd.get());
  if (dir == nullptr) return std::nullopt;
  listFd.release();
  std::map<uint32_t, int64_t> perUid;
  ProcessOwnerCounts counts;
  while (static_cast<size_t>(counts.total) < limit) {
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    auto pid = toUint(entry->d_name);
    if (!pid || *pid == 0) continue;
    struct stat st{};
    if (::fstatat(dirFd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // exited
    if (!S_ISDIR(st.st_mode)) continue;
    ++perUid[st.st_uid];
    ++counts.total;
  }
  ::closedir(dir);
  counts.perUid.assign(perUid.begin(), perUid.end());
  return counts;
}

// The smaller of pid_max and threads-max, capped at INT64_MAX. 0 when either file is unreadable or
// not a plain number after trailing whitespace is trimmed.
int64_t readProcessLimit(const std::string& procRoot) {
  auto read = [&](const char* name) -> std::optional<uint64_t> {
    auto text = readSmallFile(procRoot + "/sys/kernel/" + name, 64);
    if (!text) return std::nullopt;
    std::string_view v = *text;
    while (!v.empty() && isSpace(v.back())) v.remove_suffix(1);
    return toUint(v);
  };
  auto pidMax = read("pid_max");
  auto threadsMax = read("threads-max");
  if (!pidMax || !threadsMax) return 0;
  return static_cast<int64_t>(std::min<uint64_t>({*pidMax, *threadsMax, uint64_t(INT64_MAX)}));
}

// 0 means the soft RLIMIT_NPROC is unlimited or could not be read. A finite value is clamped to
// int64.
int64_t softProcessLimitPerUser() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<int64_t>(std::min<rlim_t>(limit.rlim_cur, INT64_MAX));
}

}  // namespace qv::platform
