/*
 * Derives the process's privilege label and its hardened flag from the effective uid and the
 * capability and NoNewPrivs lines of /proc/self/status. The *From functions take that text as a
 * parameter. The process* wrappers read the file (up to 64 KiB) and pass it in.
 */
#include "platform/privilege.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>

#include "platform/line_fields.h"
#include "platform/procfs.h"

namespace qv::platform {
namespace {

// The value of the first "Key:\tvalue" line, nullopt when there is none.
std::optional<std::string_view> statusValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto fields = whiteSpaceFields(line);
    // A line matches only as exactly two whitespace fields whose first is the key plus a single
    // colon. Example: "CapEff:\t0000000000000000" matches CapEff, while "CapEffX:" or a line with
    // three fields does not.
    if (fields.size() == 2 && fields[0].size() == key.size() + 1 && fields[0].starts_with(key) &&
        fields[0].back() == ':') {
      return fields[1];
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> statusNumber(std::string_view text, std::string_view key, int base) {
  auto value = statusValue(text, key);
  if (!value) return std::nullopt;
  uint64_t number = 0;
  // The whole value must parse in `base`. Trailing text or a value beyond 64 bits gives nullopt,
  // so the Cap* masks are read as hex and NoNewPrivs as decimal.
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), number, base);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return number;
}

std::optional<std::string> readOwnStatus() {
  return readSmallFile("/proc/self/status", 65536);
}

}  // namespace

std::string privilegeFrom(unsigned euid, std::optional<std::string_view> statusText) {
  // Root is "system" without the capability mask ever being read.
  if (euid == 0) return "system";
  if (!statusText) return "unknown";
  auto mask = statusNumber(*statusText, "CapEff", 16);
  if (!mask) return "unknown";
  return *mask != 0 ? "elevated" : "unprivileged";
}

std::string processPrivilege() {
  auto status = readOwnStatus();
  if (!status) return privilegeFrom(::geteuid(), std::nullopt);
  return privilegeFrom(::geteuid(), std::string_view(*status));
}

bool processHardenedFrom(unsigned euid, std::optional<std::string_view> statusText) {
  if (euid == 0 || !statusText) return false;
  // Comparing the optional with 1u is true for nullopt, so a missing NoNewPrivs line also returns
  // false.
  if (statusNumber(*statusText, "NoNewPrivs", 10) != 1u) return false;
  for (std::string_view set : {"CapInh", "CapPrm", "CapEff", "CapBnd"}) {
    if (statusNumber(*statusText, set, 16) != 0u) return false;
  }
  // CapAmb exists since Linux 4.3; an older kernel has no ambient set to fill.
  if (statusValue(*statusText, "CapAmb") && statusNumber(*statusText, "CapAmb", 16) != 0u)
    return false;
  return true;
}

bool processHardened() {
  auto status = readOwnStatus();
  if (!status) return false;
  return processHardenedFrom(::geteuid(), std::string_view(*status));
}

}  // namespace qv::platform
