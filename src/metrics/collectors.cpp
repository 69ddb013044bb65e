/*
 * Turns raw tool and kernel text into metric values. It has numeric helpers that fall back to
 * zero, a temperature picker, and fail2ban ban counting over a one-hour local-time window. GPU
 * parsers read nvidia-smi rows by position and rocm-smi rows by header keyword. An IPMI power
 * reader has a GPU-sum fallback. Disk usage and read-only detection work from a mount table.
 * Nothing here runs commands, and only disksFromMounts calls out, through the DiskUsageReader it
 * is handed. GPU lists stop at 64 entries and disk lists at 256.
 */
#include "metrics/collectors.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <set>

#include "core/text.h"
#include "platform/line_fields.h"

namespace qv {
namespace {

std::optional<double> parseFloat(std::string_view text) {
  text = trimSpace(text);
  // from_chars rejects a leading plus sign, so it is dropped first. " 42.5 " gives 42.5, while
  // "42.5W", infinities and NaN give nullopt.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

constexpr double kBytesToMiB = 9.5367431640625e-7;

// Values above 1048576 are taken as bytes and scaled to MiB; smaller ones are taken as MiB
// already. For example, 8589934592 becomes 8192.
double vramMiB(double v) { return v > 1048576 ? v * kBytesToMiB : v; }

constexpr size_t kBanLogLines = 2000;

std::vector<std::string_view> banLogTail(std::string_view logText) {
  auto lines = splitText(logText, "\n");
  // A trailing newline leaves one empty last piece, which is dropped so it does not take one of
  // the kBanLogLines slots.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Only the newest kBanLogLines lines are kept, counted from the end of the text.
  if (lines.size() > kBanLogLines) lines.erase(lines.begin(), lines.end() - kBanLogLines);
  return lines;
}

// The "YYYY-MM-DD HH:MM:SS,mmm" local time at the start of a fail2ban line.
std::optional<LocalTime> banLineStamp(std::string_view line) {
  using namespace std::chrono;
  constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd,ddd";
  if (line.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    // Each 'd' needs a digit and every other position its exact separator. Ranges are checked
    // after the digits are read.
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (line[i] - '0');
    return v;
  };
  year_month_day date{year(num(0, 4)), month(static_cast<unsigned>(num(5, 2))),
                      day(static_cast<unsigned>(num(8, 2)))};
  int h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  // date.ok rejects dates such as 2023-02-30, and a seconds value of 60 is let through for a leap
  // second.
  if (!date.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
  return LocalTime{local_days(date).time_since_epoch() + hours(h) + minutes(m) + seconds(sec) +
                   milliseconds(num(20, 3))};
}

}  // namespace

double pf(std::string_view text) { return parseFloat(text).value_or(0); }

int64_t atoiSafe(std::string_view text) { return parseInt64(trimSpace(text)).value_or(0); }

std::optional<double> hostTemperatureFromReadings(const std::vector<double>& raw) {
  std::optional<double> best;
  for (double v : raw) {
    if (!std::isfinite(v)) continue;
    // Milli-degree readings are scaled: 45000 becomes 45.0. A reading of exactly 1000 stays as
    // degrees and is then dropped as above 150.
    if (v > 1000 || v < -1000) v /= 1000;
    if (v < -40 || v > 150) continue;
    if (!best || v > *best) best = v;
  }
  return best;
}

LocalTime localWallTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  std::time_t secs = system_clock::to_time_t(t);
  std::tm parts{};
  // tm_gmtoff is the local offset in seconds east of UTC. If localtime_r fails the offset is 0,
  // and the result is UTC wall time.
  long offset = ::localtime_r(&secs, &parts) != nullptr ? parts.tm_gmtoff : 0;
  return LocalTime{floor<milliseconds>(t.time_since_epoch()) + seconds(offset)};
}

int64_t countBanLines(std::string_view logText, LocalTime now) {
  // The window is inclusive at both ends, and a stamp later than now is not counted.
  const LocalTime from = now - std::chrono::hours(1);
  int64_t n = 0;
  for (auto line : banLogTail(logText)) {
    // "Restore Ban" lines also contain " Ban ", so they must be excluded explicitly.
    if (!containsText(line, " Ban ") || containsText(line, "Restore Ban")) continue;
    auto stamp = banLineStamp(line);
    if (stamp && *stamp >= from && *stamp <= now) ++n;
  }
  return n;
}

std::vector<GPU> parseNvidiaSmi(std::string_view text) {
  std::vector<GPU> out;
  for (auto line : splitText(text, "\n")) {
    if (trimSpace(line).empty()) continue;
    auto parts = splitText(line, ",");
    // Rows with fewer than eight comma fields are skipped; fields beyond the eighth are ignored.
    if (parts.size() < 8) continue;
    for (auto& p : parts) p = trimSpace(p);
    GPU g;
    g.index = atoiSafe(parts[0]);
    g.name = std::string(parts[1]);
    g.tempC = pf(parts[2]);
    g.utilPct = pf(parts[3]);
    g.memUsedMB = pf(parts[4]);
    g.memTotalMB = pf(parts[5]);
    g.powerW = pf(parts[6]);
    g.fanPct = pf(parts[7]);
    g.vendor = "nvidia";
    out.push_back(std::move(g));
    if (out.size() >= 64) break;
  }
  return out;
}

std::vector<GPU> parseRocmSmi(std::string_view text) {
  auto lines = splitText(text, "\n");
  if (lines.size() < 2) return {};
  auto header = splitText(lines[0], ",");
  std::vector<std::string> lowered;
  for (auto h : header) lowered.push_back(toLowerAscii(h));
  // Columns are scanned in order, and the first header containing any of the keys wins, whichever
  // key matched.
  auto column = [&](std::initializer_list<std::string_view> keys) -> std::optional<size_t> {
    for (size_t i = 0; i < lowered.size(); ++i) {
      for (auto k : keys) {
        if (containsText(lowered[i], k)) return i;
      }
    }
    return std::nullopt;
  };
  auto temp = column({"temperature", "edge", "junction"});
  auto util = column({"gpu use", "gpu_use", "use (%)"});
  auto power = column({"average graphics package power", "power"});
  auto used = column({"vram total used", "used memory"});
  auto total = column({"vram total memory", "total memory"});
  std::vector<GPU> out;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (trimSpace(lines[i]).empty()) continue;
    auto fields = splitText(lines[i], ",");
    auto read = [&](std::optional<size_t> col) {
      // A column missing from the header, or a row too short to reach it, reads as 0.
      return col && *col < fields.size() ? pf(fields[*col]) : 0.0;
    };
    GPU g;
    // The index comes from the row position, so a skipped blank line leaves a gap in the
    // numbering.
    g.index = static_cast<int64_t>(i - 1);
    g.name = "AMD GPU " + std::to_string(i - 1);
    g.vendor = "amd";
    g.tempC = read(temp);
    g.utilPct = read(util);
    g.powerW = read(power);
    g.memUsedMB = vramMiB(read(used));
    g.memTotalMB = vramMiB(read(total));
    out.push_back(std::move(g));
    if (out.size() >= 64) break;
  }
  return out;
}

std::optional<double> parseIpmiPowerReading(std::string_view text) {
  for (auto line : splitText(text, "\n")) {
    // The keyword is matched in lowercase, while numbers come from the original fields. The first
    // field that parses to 0 to 100000 is returned: in "Instantaneous power reading: 250 Watts"
    // that field is 250.
    if (!containsText(toLowerAscii(line), "instantaneous power")) continue;
    for (auto f : platform::whiteSpaceFields(line)) {
      if (auto v = parseFloat(f); v && *v >= 0 && *v <= 100000) return *v;
    }
  }
  return std::nullopt;
}

std::optional<PowerInfo> hostPowerFrom(std::optional<double> bmcWatts, const std::vector<GPU>& gpus) {
  if (bmcWatts) return PowerInfo{*bmcWatts, "BMC / DCMI", "system"};
  double sum = 0;
  for (const auto& g : gpus) {
    // Non-finite, zero, negative or over-100000 draws are left out of the sum rather than clamped.
    if (std::isfinite(g.powerW) && g.powerW > 0 && g.powerW <= 100000) sum += g.powerW;
  }
  if (sum > 0) return PowerInfo{sum, "GPU board sensors", "known-components"};
  return std::nullopt;
}

std::vector<Disk> disksFromMounts(const std::vector<platform::MountEntry>& table, DiskUsageReader& reader) {
  std::vector<Disk> out;
  for (const auto& m : platform::diskMounts(table)) {
    auto u = reader.usage(m.mountPoint);
    // Mounts whose usage cannot be read, or whose total is zero, are skipped.
    if (!u || u->totalBytes == 0) continue;
    double total = static_cast<double>(u->totalBytes);
    // If free bytes reach or exceed the total, used is 0 rather than an unsigned wrap-around.
    double used = u->freeBytes >= u->totalBytes ? 0.0 : static_cast<double>(u->totalBytes - u->freeBytes);
    out.push_back(Disk{m.mountPoint, used, total});
    if (out.size() >= 256) break;
  }
  return out;
}

std::vector<std::string> readOnlyDiskMounts(const std::vector<platform::MountEntry>& table) {
  // A filesystem the kernel turned read-only (after errors) is read-only in
  // every mount of its device; one read-only bind mount beside a writable one is a choice.
  std::map<std::string, bool> allReadOnly;
  for (const auto& m : table) {
    // Only writable disk filesystem types take part, and every such mount of a device is
    // and-combined into its flag.
    if (!platform::isWritableDiskFilesystem(m)) continue;
    auto [it, inserted] = allReadOnly.emplace(m.device, m.readOnly());
    // One writable mount clears the device's flag for good: read-only plus writable gives false.
    if (!inserted) it->second = it->second && m.readOnly();
  }
  std::vector<std::string> out;
  for (const auto& m : platform::diskMounts(table)) {
    auto it = allReadOnly.find(m.device);
    if (it != allReadOnly.end() && it->second) out.push_back(m.mountPoint);
  }
  return out;
}

}  // namespace qv
