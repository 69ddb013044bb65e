// The root side of privilege separation: a Unix SEQPACKET listener that
// serves at most eight connections at once, each carrying one strict request
// for one of three fixed operations or the read-only socket owner table, and
// only from the agent's own user or root (checked with SO_PEERCRED). It
// trusts nothing it receives.
//
//   auto server = BrokerServer::open(brokerServerOptions(), operations);
//   std::thread t([&] { (void)(*server)->serve(); });  ...  (*server)->stop();
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "actions/privilege_broker_protocol.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace qv::broker {

inline constexpr std::string_view kDefaultSocketPath = "/run/qvwarden-broker/broker.sock";
inline constexpr std::string_view kSocketPathSetting = "QVWARDEN_BROKER_SOCKET";
// Names one more user whose processes the broker serves (tests run clients as such a user).
inline constexpr std::string_view kPeerUserSetting = "QVWARDEN_BROKER_PEER_USER";
inline constexpr std::string_view kAgentUserName = "qvwarden";
inline constexpr size_t kMaxConnections = 8;
inline constexpr std::string_view kServiceManagerOnly =
    "qvwarden: the privilege broker may only run under the system service manager";
inline constexpr std::string_view kBrokerLogIdent = "qvwarden-broker";

// Runs a validated request; the broker's real operations or a test's recorder.
class BrokerExecutor {
 public:
  virtual ~BrokerExecutor() = default;
  virtual BrokerResponse execute(const BrokerRequest& request) = 0;
};

// The socket path: the setting when given, else the default.
std::string brokerSocketPath();

struct BrokerServerOptions {
  std::string socketPath;
  std::vector<uid_t> servedUids;  // peers allowed to send requests
  gid_t group = 0;                // group of the directory and the socket
  // How long one client may take to send its request before it is dropped,
  // and to take in a segmented answer.
  int requestTimeoutMs = 5000;
};

// Root, the `qvwarden` user and the user named by the setting; the group of
// `qvwarden` (else of the named user, else root's).
BrokerServerOptions brokerServerOptions();

// One connection's exchange, apart from the socket: `message` is what one
// receive gave, `truncated` whether the message was longer than the buffer.
// Returns the encoded response.
std::string answerBrokerMessage(std::string_view message, bool truncated, BrokerExecutor& executor);

class BrokerServer {
 public:
  // Takes the lock beside the socket (another live broker makes this fail),
  // prepares the directory (root:group 0750), removes a stale socket, binds
  // (0660) and listens.
  static Result<std::unique_ptr<BrokerServer>> open(BrokerServerOptions options,
                                                    BrokerExecutor& executor);
  ~BrokerServer();
  BrokerServer(const BrokerServer&) = delete;
  BrokerServer& operator=(const BrokerServer&) = delete;

  // Accepts and serves until stop(); an error when the listener breaks.
  Status serve();
  // Wakes serve() and makes it return; safe from any thread, once or more.
  void stop();

 private:
  BrokerServer(BrokerServerOptions options, BrokerExecutor& executor);
  void serveConnection(UniqueFd conn);

  BrokerServerOptions options_;
  BrokerExecutor& executor_;
  UniqueFd lockFd_;
  UniqueFd listenFd_;
  UniqueFd wakeFd_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable slotFreed_;
  size_t active_ = 0;
};

// The "--broker-service" run mode: refuses unless root under the service
// manager, then serves the real operations until SIGTERM/SIGINT. Exit status.
int runBrokerService();

}  // namespace qv::broker
