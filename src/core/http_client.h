// Outbound HTTP(S) requests (notifiers, the control server, later health
// checks and downloads) on libcurl: redirects never followed (a 3xx is the
// answer), proxies from the environment ignored, http and https only, TLS 1.2
// or newer, a total time limit per request, and answer bodies kept only up to
// a small cap. TLS is verified the standard way (system CA store and host
// name), or pinned to the SHA-256 of the leaf certificate's DER bytes, checked
// before any request byte is sent. Tests replace the interface with a
// recording fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qv {

struct OutboundRequest {
  std::string method = "POST";
  std::string url;
  // Sent in this order, and no header of the client's own beyond what HTTP
  // itself needs (Host, Content-Length).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct OutboundAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most the client's answer cap
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Transport failures (connection, time limit, TLS, pin) are errors; any
  // HTTP status is an answer.
  virtual Result<OutboundAnswer> send(const OutboundRequest& request) = 0;
};

}  // namespace qv
