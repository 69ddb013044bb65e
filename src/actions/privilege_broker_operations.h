// What the broker actually does for a validated request, with root rights:
// a service verb on the installed service that carries a catalogue name, a
// planned restart, a resolver cache flush, or reading who holds which socket.
// Only fixed argument vectors ever run; nothing is built from text through a
// shell.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/privilege_broker_server.h"
#include "platform/power.h"
#include "platform/service_manager.h"
#include "platform/socket_table.h"

namespace qv::broker {

inline constexpr std::string_view kInventoryUnavailable =
    "the service manager inventory was unavailable";
inline constexpr std::string_view kNotRegistered =
    "the requested service is not registered with the service manager";
inline constexpr std::string_view kAlreadyRunning = "the managed service is already running";
inline constexpr std::string_view kNotRunning = "the managed service is not currently running";

// Installed service names that carry a catalogue name (the Linux unit and
// init-script names of the inventory).
bool carriesCatalogueName(std::string_view installedName, std::string_view catalogueName);

struct ActionTarget {
  std::string name;     // the installed service to act on; empty when refused
  std::string refusal;  // why nothing is run
};

// Candidates are the installed services carrying `service`; running ones
// come first, each group by name. The first running one is taken, or for
// "start" the first that is not running.
ActionTarget resolveActionTarget(const std::vector<platform::InstalledService>& installed,
                                 std::string_view service, std::string_view verb);

// Where the socket owner table is read: the broker's own /proc (every
// process) unless a test points it at a fixture tree.
struct SocketOwnerSource {
  std::string procRoot = "/proc";
  // Empty: the host's own sock_diag dump.
  std::function<platform::UnixSocketTable()> unixSockets;
  // Below the agent's own 4-second walk, so a table that took the whole
  // budget still reaches it in time.
  std::chrono::milliseconds walkBudget{3000};
};

// The "socket_owners" answer: the table within its bounds, or not ok when
// some fd folder was refused (a broker without the capabilities to read them).
BrokerResponse socketOwnersResponse(const SocketOwnerSource& source);

class BrokerOperations final : public BrokerExecutor {
 public:
  BrokerOperations(platform::ServiceManager& manager, platform::Power& power,
                   SocketOwnerSource owners = {})
      : manager_(manager), power_(power), owners_(std::move(owners)) {}
  BrokerResponse execute(const BrokerRequest& request) override;

  // The candidates (catalogueCandidates), target resolution and the verb on
  // the chosen service.
  BrokerResponse serviceMutation(std::string_view service, std::string_view verb);

 private:
  platform::ServiceManager& manager_;
  platform::Power& power_;
  SocketOwnerSource owners_;
};

}  // namespace qv::broker
