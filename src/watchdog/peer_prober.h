// Whether a neighbour answers: one ping, then a TCP connection to each
// watched port in turn. A refused connection is no answer (a host whose
// kernel still refuses may run nothing else); the first port that opens is.
#pragma once

#include <chrono>
#include <string>

#include "platform/command_runner.h"
#include "watchdog/peer_policy.h"

namespace qv::watchdog {

class PeerProber {
 public:
  virtual ~PeerProber() = default;
  virtual bool responding(const PeerWatch& target) = 0;
};

struct PeerProbeLimits {
  std::chrono::milliseconds connect{2500};
};

class SystemPeerProber final : public PeerProber {
 public:
  // `ping` is the absolute path of the ping program (empty: ports only).
  SystemPeerProber(CommandRunner& runner, std::string ping, PeerProbeLimits limits = {});
  // "ping -c 1 -W 2 -- HOST" exits 0, or a port opens.
  bool responding(const PeerWatch& target) override;

 private:
  CommandRunner& runner_;
  std::string ping_;
  PeerProbeLimits limits_;
};

// One non-blocking connection to host:port (IPv6 in brackets) that opens
// within `timeout`; refused, silent and unreachable are all false.
bool peerPortAnswers(const std::string& host, int64_t port, std::chrono::milliseconds timeout);

}  // namespace qv::watchdog
