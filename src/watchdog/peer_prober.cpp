/*
 * Decides whether a neighbour answers: SystemPeerProber runs the ping program first when one is
 * configured, then dials each watched port through peerPortAnswers and stops at the first success.
 */
#include "watchdog/peer_prober.h"

#include <utility>

#include "watchdog/health_probes.h"

namespace qv::watchdog {

bool peerPortAnswers(const std::string& host, int64_t port, std::chrono::milliseconds timeout) {
  // A colon marks an IPv6 literal, which gets brackets so the port stays separable: "fd00::1" with
  // port 22 becomes "[fd00::1]:22".
  const std::string target = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The host is a validated literal address: nothing is resolved.
  return tcpDial(target + ":" + std::to_string(port), timeout) == 0;
}

SystemPeerProber::SystemPeerProber(CommandRunner& runner, std::string ping, PeerProbeLimits limits)
    : runner_(runner), ping_(std::move(ping)), limits_(limits) {}

bool SystemPeerProber::responding(const PeerWatch& target) {
  if (!ping_.empty() && runner_.runBoundedArgv(ping_, {"-c", "1", "-W", "2", "--", target.host}).success)
    return true;
  for (int64_t port : target.ports) {
    if (peerPortAnswers(target.host, port, limits_.connect)) return true;
  }
  return false;
}

}  // namespace qv::watchdog
