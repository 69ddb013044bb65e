// The host's service manager behind one interface: systemd (through the
// `systemctl` program) or SysV init (`service` and /etc/init.d), chosen at
// run time. Inventory callers list every installed service with its state;
// the mutation verbs (start, stop, restart, reload) belong to the same back ends.
#pragma once

#include "base/outcome.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {
class CommandRunner;
}

namespace qv::platform {

inline constexpr std::string_view kSystemdManagerName = "systemd";
inline constexpr std::string_view kSysvManagerName = "sysv";

// One installed service as the manager names it: the unit name without its
// ".service" suffix (systemd) or the init script's name (SysV), lower case.
struct InstalledService {
  std::string name;
  bool running = false;
  // The manager told us the state; false when `running` is only a default
  // (SysV scripts without a pid file we can read).
  bool stateKnown = false;
};

inline constexpr std::string_view kServiceVerbRefused = "unsupported service action";
inline constexpr std::string_view kServiceNameRefused = "the service name is not acceptable to the service manager";

// The four verbs a mutation may use.
bool serviceMutationVerb(std::string_view verb);

struct ServiceListing {
  std::vector<InstalledService> services;  // in listing order; names unique
  // The listing command(s) finished within their limits with exit status 0.
  bool complete = false;
};

// The test setting naming an init directory whose scripts stand in for the
// host's services (see ServiceManagerPaths::scriptsDirect).
inline constexpr std::string_view kInitDirVariable = "QVWARDEN_INIT_DIR";
inline constexpr std::string_view kInitDirNotAbsolute = "QVWARDEN_INIT_DIR is not an absolute path";
inline constexpr std::string_view kInitScriptUnsafe =
    "the init script may be changed by others than root and is not run";

// Whether the program at a path may be run (the callers above pass toolExecutionSafe).
using ScriptCheck = std::function<bool(const std::string& path)>;

// Where the back ends look; tests point these at fixture trees.
struct ServiceManagerPaths {
  std::string systemdRunDir = "/run/systemd/system";
  std::string initDir = "/etc/init.d";
  std::string runDir = "/run";
  std::string procRoot = "/proc";
  // The SysV back end over `initDir` whatever the host runs, with no pid
  // files read: each script answers its own `status` (LSB codes) and verbs run
  // as `{initDir}/{name} VERB`, because `service` only knows /etc/init.d.
  // Only scripts `scriptSafe` accepts are ever run; without it, none.
  bool scriptsDirect = false;
  ScriptCheck scriptSafe = {};

  // The defaults, or the direct init directory QVWARDEN_INIT_DIR names (a
  // value that is not an absolute path lists nothing and runs nothing).
  static ServiceManagerPaths fromEnvironment(ScriptCheck scriptSafe);
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // "systemd" or "sysv".
  virtual std::string_view name() const = 0;
  // Every installed service with its running state; bounded by the runner's limits.
  virtual ServiceListing listServices() = 0;
  // Runs one verb ("start", "stop", "restart", "reload") on one installed
  // service through the bounded runner (30 s): `systemctl VERB -- UNIT` or
  // `service UNIT VERB` (`{initDir}/UNIT VERB` for a direct init directory).
  // Anything else is refused without running a program;
  // a manager that only lists (read-only stand-ins) refuses every mutation.
  virtual Outcome mutate(std::string_view service, std::string_view verb);
  // Asks the manager itself whether one service runs, for listings that could
  // not tell (`stateKnown` false); nullopt when it cannot say either.
  virtual std::optional<bool> queryRunning(std::string_view service);
};

// The systemd back end when `paths.systemdRunDir` exists, SysV otherwise;
// always SysV with `paths.scriptsDirect`.
// Every program runs through `runner`; unit names are passed as separate
// arguments after "--", never through a shell.
std::unique_ptr<ServiceManager> makeServiceManager(CommandRunner& runner,
                                                   const ServiceManagerPaths& paths = {});
std::unique_ptr<ServiceManager> makeSystemdServiceManager(CommandRunner& runner);
std::unique_ptr<ServiceManager> makeSysvServiceManager(CommandRunner& runner,
                                                       const ServiceManagerPaths& paths = {});

// Parsers of the systemd listings, exposed for tests.
// `systemctl list-units --type=service --all --plain --no-legend --full`:
// UNIT LOAD ACTIVE SUB DESCRIPTION...; a unit is running when ACTIVE is "active".
std::vector<InstalledService> parseSystemdUnitList(std::string_view text);
// `systemctl list-unit-files --type=service --plain --no-legend`: UNIT STATE [PRESET].
std::vector<std::string> parseSystemdUnitFiles(std::string_view text);

// A service name that is safe to hand to the manager as one argument:
// 1-256 characters of [A-Za-z0-9@._:+-], not starting with "-" or ".".
bool plausibleServiceName(std::string_view name);

}  // namespace qv::platform
