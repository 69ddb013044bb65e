// A recording stand-in for a smart plug or power controller: a small HTTP
// server on a given address and port (port 80 of a network namespace's own
// address, as a Shelly or Tasmota is reached) that records each request and
// answers 200 with "{}", closing the connection. Bind it on a thread that
// has entered the namespace (enterNetworkNamespace); it serves from its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace qv::testing {

struct PowerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string authorization;
  std::string body;
};

class PowerStandIn {
 public:
  // Empty error() when it listens on address:port.
  PowerStandIn(const std::string& address, uint16_t port);
  ~PowerStandIn();
  PowerStandIn(const PowerStandIn&) = delete;
  PowerStandIn& operator=(const PowerStandIn&) = delete;

  const std::string& error() const { return error_; }
  std::vector<PowerRequest> requests() const;

 private:
  void serve();

  UniqueFd listener_;
  std::string error_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<PowerRequest> requests_;
  std::thread thread_;
};

// Moves the calling thread into the named namespace ("ip netns add NAME");
// empty when done, else what failed.
std::string enterNetworkNamespace(const std::string& name);

}  // namespace qv::testing
