// The lockup guard's real probes: the local SSH daemon's banner, and
// whether the host reaches its gateway or any configured target. Each is
// bounded in time; nothing is logged and no error is passed on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/command_runner.h"
#include "platform/procfs.h"
#include "watchdog/lockup_guard.h"

namespace qv::watchdog {

struct LockupProbeLimits {
  std::chrono::milliseconds sshConnect{5000};
  std::chrono::milliseconds sshBanner{10000};  // from the connection to the fourth byte
  std::chrono::milliseconds dial{3000};
  // The longest a network check waits; a probe still running then (a name
  // lookup has no deadline of its own) counts as unreachable.
  std::chrono::milliseconds answer{15000};
};

// A connection to 127.0.0.1:port (or, when that is refused, [::1]:port)
// greets with "SSH-" within the limits.
bool sshBannerOK(int port, const LockupProbeLimits& limits = {});

// Whether a dial error is the peer's "connection refused", which proves
// the host answers.
bool isConnRefused(int error);

// A TCP connection to "host:port" opens or is refused within `timeout`.
bool lockupDialReachable(std::string_view address, std::chrono::milliseconds timeout);

class SystemLockupProbes final : public LockupProbes {
 public:
  using Dial = std::function<bool(std::string_view address)>;

  // `runner` runs ping; `procRoot` holds the route table.
  explicit SystemLockupProbes(CommandRunner& runner, LockupProbeLimits limits = {},
                              std::string procRoot = std::string(platform::kProcRoot));
  // Waits for probes that outlived their check (each is bounded).
  ~SystemLockupProbes() override;
  SystemLockupProbes(const SystemLockupProbes&) = delete;
  SystemLockupProbes& operator=(const SystemLockupProbes&) = delete;

  bool sshBannerOK(int port) override;
  std::string gateway() override;
  // One probe per non-empty trimmed target and one for the gateway, all at
  // once; true at the first that answers, false when all have failed, none
  // exist, or the answer limit passed.
  bool networkReachable(std::string_view gateway, const std::vector<std::string>& targets) override;

  // A target with a port is dialled; a bare host is dialled on 53, 443 and
  // 80, then pinged once ("ping -c 1 -W 2 -- HOST") when `allowPing`.
  bool targetReachable(std::string_view target, bool allowPing);
  bool hostReachable(std::string_view host, bool allowPing);

  // Tests replace the dial to reach the ping step.
  void setDial(Dial dial);

 private:
  void reapFinished();

  CommandRunner& runner_;
  LockupProbeLimits limits_;
  std::string procRoot_;
  Dial dial_;
  std::mutex runningMutex_;
  std::vector<std::jthread> running_;
};

}  // namespace qv::watchdog
