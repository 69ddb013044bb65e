// The controller's HTTPS client: TLS 1.2 or newer to the agent, whose
// self-signed leaf certificate is trusted only when its SHA-256 fingerprint
// equals the pinned one (checked during the handshake, before anything is
// sent). No redirects, no proxies, bounded time and answer size.
// Errors: kRefused when the certificate does not match the pin, kTimedOut
// for the time limit, kTooLarge for an answer over the cap, kUnavailable for
// anything else on the way (kInvalid for a call that cannot be made).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace qv::ctl {

inline constexpr size_t kMaxAnswerBytes = 64u << 20;

struct HttpCall {
  std::string baseURL;  // "https://host:port"
  std::string method;
  std::string target;   // sent exactly as given (path and raw query)
  std::string body;
  std::vector<std::string> headers;  // "Name: value", sent in this order
  std::string pin;      // lower-case hex SHA-256 of the agent's certificate
  std::chrono::seconds timeout{90};
  // When set, the whole call's limit instead of `timeout`.
  std::chrono::milliseconds timeoutMs{0};
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

Result<HttpAnswer> callPinned(const HttpCall& call);

// One agent's connection kept open between calls, so repeated calls cost no
// new TLS handshake. A new connection (the first, or after the agent closed
// the old one) is checked against the pin during its handshake as above; a
// reused one was checked when it was made. The pin and base URL of every call
// must be the session's own. Calls are serialised.
class PinnedSession {
 public:
  PinnedSession(std::string baseURL, std::string pin);
  ~PinnedSession();
  PinnedSession(const PinnedSession&) = delete;
  PinnedSession& operator=(const PinnedSession&) = delete;

  // call.baseURL and call.pin are ignored: the session's are used.
  Result<HttpAnswer> call(const HttpCall& call);
  // TLS handshakes this session has started (connections opened).
  uint64_t handshakes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects and completes the TLS handshake only; the leaf certificate's fingerprint.
Result<std::string> fetchFingerprint(const std::string& baseURL,
                                     std::chrono::seconds timeout = std::chrono::seconds(15));

}  // namespace qv::ctl
