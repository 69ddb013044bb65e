/*
 * Collects raw temperature values from the thermal zone and hardware monitor files under a sysfs
 * root. entries lists a directory's names with a given prefix, and readValue appends a file's
 * number to the shared output. Both stop at kMaxReadings, and the output vector carries that cap
 * across every directory.
 */
#include "platform/sensors.h"

#include <dirent.h>

#include <charconv>
#include <cmath>

#include "platform/procfs.h"

namespace qv::platform {
namespace {

constexpr size_t kMaxReadings = 256;

std::vector<std::string> entries(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(prefix) && out.size() < kMaxReadings) out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

void readValue(const std::string& path, std::vector<double>& out) {
  if (out.size() >= kMaxReadings) return;
  auto text = readSmallFile(path, 64);
  if (!text) return;
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Trailing newlines and spaces are already trimmed, and the whole rest must parse as one finite
  // number, so "45000 x" or an empty file adds nothing.
  if (ec == std::errc() && p == t.data() + t.size() && !t.empty() && std::isfinite(v)) out.push_back(v);
}

}  // namespace

std::vector<double> readTemperatureSensors(const std::string& sysRoot) {
  std::vector<double> out;
  std::string thermal = sysRoot + "/class/thermal";
  for (const auto& zone : entries(thermal, "thermal_zone")) readValue(thermal + "/" + zone + "/temp", out);
  std::string hwmon = sysRoot + "/class/hwmon";
  for (const auto& mon : entries(hwmon, "hwmon")) {
    std::string dir = hwmon + "/" + mon;
    for (const auto& f : entries(dir, "temp")) {
      // Only temp*_input files are read; other temp* files in the same directory are passed over.
      if (f.ends_with("_input")) readValue(dir + "/" + f, out);
    }
  }
  return out;
}

}  // namespace qv::platform
