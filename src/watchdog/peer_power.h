// Switching a neighbour's power: the one request per controller kind and
// operation, and the status check and on/off calls over an outbound HTTP
// client (8 s, no redirect, no proxy, verified TLS, no connection reuse,
// answer bodies unread). No request text is ever logged: a Home Assistant
// request carries its token.
#pragma once

#include <string_view>

#include "base/result.h"
#include "core/http_client.h"
#include "watchdog/peer_policy.h"

namespace qv::watchdog {

enum class PeerPowerOperation { kStatus, kOn, kOff };

// Every URL built passes privatePowerURL, else its error; an unknown kind is
// "unsupported power controller". Shelly's channel defaults to "0",
// Tasmota's to "1" ("Power0" would switch every relay of a strip).
Result<OutboundRequest> peerPowerRequest(const PeerPowerController& controller,
                                         PeerPowerOperation operation);

// Percent-encoding of everything but the unreserved characters (RFC 3986),
// for a path segment or a query value.
std::string percentEncode(std::string_view text);

// The options of the client power requests use.
CurlHttpClientOptions peerPowerClientOptions();

class PeerPower {
 public:
  virtual ~PeerPower() = default;
  // The status request answered 200..399.
  virtual bool reachable(const PeerPowerController& controller) = 0;
  // The on or off request answered 200..299.
  virtual bool setPower(const PeerPowerController& controller, bool on) = 0;
};

class HttpPeerPower final : public PeerPower {
 public:
  explicit HttpPeerPower(HttpClient& client) : client_(client) {}
  bool reachable(const PeerPowerController& controller) override;
  bool setPower(const PeerPowerController& controller, bool on) override;

 private:
  int statusOf(const PeerPowerController& controller, PeerPowerOperation operation);

  HttpClient& client_;
};

}  // namespace qv::watchdog
