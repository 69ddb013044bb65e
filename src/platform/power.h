// The machine-wide operations only the privilege broker performs besides
// service changes: restarting the host and emptying the resolver cache.
// Both sit behind an interface so that nothing but the broker's real
// implementation can ever reach the operating system's reboot.
#pragma once

#include "base/outcome.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv {
class CommandRunner;
}

namespace qv::platform {

inline constexpr std::chrono::seconds kRebootDelay{5};
inline constexpr std::string_view kRebootComment = "Quorvane requested an authorised restart";
inline constexpr std::string_view kNoDnsCacheService = "no DNS cache service is running";
inline constexpr std::string_view kRebootToolMissing =
    "no reboot command is available on this host";

class Power {
 public:
  virtual ~Power() = default;
  // Accepts a planned restart and performs it `kRebootDelay` later, so the
  // caller's answer is on its way before the machine goes down.
  virtual Outcome reboot() = 0;
  // Empties the local resolver cache of whichever cache service runs.
  virtual Outcome flushDns() = 0;
};

struct PowerPaths {
  std::string systemdRunDir = "/run/systemd/system";
  std::string procRoot = "/proc";
  // Where the reboot program is looked up; empty: the process's PATH.
  std::string searchPath;
};

struct PowerHooks {
  // Runs `task` after `delay` without blocking the caller; the default uses a
  // detached thread.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> later;
  // Where the reboot comment and late failures are reported (the system log
  // in the broker); may be empty.
  std::function<void(std::string_view line)> log;
};

// Reboot: `systemctl reboot` on systemd hosts, `shutdown -r now` elsewhere.
// DNS: `resolvectl flush-caches` when systemd-resolved runs, else
// `nscd -i hosts` when nscd runs, else not ok. Programs run through `runner`.
std::unique_ptr<Power> makeLinuxPower(CommandRunner& runner, PowerPaths paths = {},
                                      PowerHooks hooks = {});

}  // namespace qv::platform
