// The agent's side of the privilege broker. BrokerClient is what the
// dispatcher asks; SocketBrokerClient is the real one: it validates a request
// locally, connects to the broker's socket, proves that root serves it before
// sending anything, and waits a bounded time for the one response (all the
// segments of a socket owner table within that same time).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "actions/privilege_broker_protocol.h"
#include "base/outcome.h"
#include "core/clock.h"
#include "platform/socket_table.h"

namespace qv::broker {

inline constexpr int kConnectAttempts = 20;
inline constexpr std::chrono::milliseconds kConnectRetryDelay{50};
// Longer than the broker's own 30-second command limit, so a slow but
// working operation still answers while a hung broker cannot hold us.
inline constexpr std::chrono::seconds kResponseWait{45};

// One request, one answer: the broker's output and whether it succeeded, or
// the client's refusal text when the broker was never reached.
class BrokerClient {
 public:
  virtual ~BrokerClient() = default;
  virtual Outcome call(const BrokerRequest& request) = 0;
};

struct BrokerClientOptions {
  std::string socketPath;  // empty: brokerSocketPath() at each call
  std::chrono::milliseconds responseWait = kResponseWait;
};

class SocketBrokerClient final : public BrokerClient {
 public:
  // `clock` paces the connection retries.
  explicit SocketBrokerClient(Clock& clock, BrokerClientOptions options = {});
  Outcome call(const BrokerRequest& request) override;

 private:
  Clock& clock_;
  BrokerClientOptions options_;
};

// The broker's socket owner table; nullopt when the broker is absent,
// refuses, does not answer in time or answers anything but a valid table.
std::optional<platform::SocketOwnerTable> requestSocketOwners(BrokerClient& client);

}  // namespace qv::broker
