#include "platform/privilege.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>

#include "platform/line_fields.h"
#include "platform/procfs.h"

namespace qv::platform {

std::string privilegeFrom(unsigned euid, std::optional<std::string_view> statusText) {
  if (euid == 0) return "system";
  if (!statusText) return "unknown";
  std::string_view text = *statusText;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto fields = whiteSpaceFields(line);
    if (fields.size() != 2 || fields[0] != "CapEff:") continue;
    uint64_t mask = 0;
    auto [end, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), mask, 16);
    if (ec != std::errc() || end != fields[1].data() + fields[1].size()) return "unknown";
    return mask != 0 ? "elevated" : "unprivileged";
  }
  return "unknown";
}

std::string processPrivilege() {
  auto status = readSmallFile("/proc/self/status", 65536);
  if (!status) return privilegeFrom(::geteuid(), std::nullopt);
  return privilegeFrom(::geteuid(), std::string_view(*status));
}

}  // namespace qv::platform
