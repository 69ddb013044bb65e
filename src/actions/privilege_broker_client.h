// The agent's side of the privilege broker: validates a request locally,
// connects to the broker's socket, proves that root serves it before sending
// anything, and waits a bounded time for the one response.
#pragma once

#include "base/outcome.h"

#include <chrono>
#include <string>

#include "actions/privilege_broker_protocol.h"
#include "core/clock.h"

namespace qv::broker {

inline constexpr int kConnectAttempts = 20;
inline constexpr std::chrono::milliseconds kConnectRetryDelay{50};
// Longer than the broker's own 30-second command limit, so a slow but
// working operation still answers while a hung broker cannot hold us.
inline constexpr std::chrono::seconds kResponseWait{45};

struct BrokerClientOptions {
  std::string socketPath;  // empty: brokerSocketPath()
  Clock* clock = nullptr;  // the retry pauses; null: the system clock
  std::chrono::milliseconds responseWait = kResponseWait;
};

Outcome callBroker(const BrokerRequest& request, const BrokerClientOptions& options = {});

}  // namespace qv::broker
