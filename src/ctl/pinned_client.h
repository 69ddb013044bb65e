// The controller's HTTPS client: TLS 1.2 or newer to the agent, whose
// self-signed leaf certificate is trusted only when its SHA-256 fingerprint
// equals the pinned one (checked during the handshake, before anything is
// sent). No redirects, no proxies, bounded time and answer size.
#pragma once

#include <chrono>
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
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

Result<HttpAnswer> callPinned(const HttpCall& call);

// Connects and completes the TLS handshake only; the leaf certificate's fingerprint.
Result<std::string> fetchFingerprint(const std::string& baseURL,
                                     std::chrono::seconds timeout = std::chrono::seconds(15));

}  // namespace qv::ctl
