// Outbound HTTP(S) requests (notifiers, the control server, the watchdog's
// health checks, later downloads) on libcurl: redirects never followed (a 3xx
// is the answer), proxies from the environment ignored, http and https only,
// TLS 1.2 or newer, one connection per request that is never kept open or
// reused, a total time limit per request, and answer bodies kept only up to
// a small cap. TLS is verified the standard way (system CA store and host
// name), or pinned to the SHA-256 of the leaf certificate's DER bytes, checked
// before any request byte is sent. Tests replace the interface with a
// recording fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Where a streamed answer body goes (a download written to a file as it
// arrives instead of being held in memory).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Once the final status and headers are in, before any body byte, with the
  // declared Content-Length when there is one (none for a chunked body). An
  // error ends the transfer with the body unread and is what receive() gives.
  virtual Status begin(int status, std::optional<uint64_t> declaredLength) = 0;
  // The next body bytes; an error ends the transfer and is what receive() gives.
  virtual Status write(std::string_view bytes) = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Transport failures (connection, time limit, TLS, pin) are errors; any
  // HTTP status is an answer.
  virtual Result<OutboundAnswer> send(const OutboundRequest& request) = 0;
  // The same request with the body handed to `sink` instead of kept: the
  // answer's body stays empty and no answer cap applies (the sink bounds it).
  // The default sends and then hands over what send() kept.
  virtual Result<OutboundAnswer> receive(const OutboundRequest& request, BodySink& sink);
};

struct CurlHttpClientOptions {
  // Whole request, name resolution, connection and TLS handshake included.
  std::chrono::milliseconds timeout{10000};
  // Answer bytes kept; the transfer ends there and the body is cut.
  size_t answerLimit = 64u << 10;
  // The answer is the status line and headers: the connection is closed as
  // soon as they are in, the body unread, so a peer streaming an endless (or
  // stalled) body is judged by its status instead of running into the time
  // limit.
  bool headersOnly = false;
  // 64 lower-case hex digits of the leaf certificate's SHA-256 (anything else
  // never matches); empty: the system CA store and the host-name check.
  std::string pinnedLeafSha256;
  // The error texts of a pinned handshake that fails: the server sent no
  // certificate, or one with another fingerprint.
  std::string noCertificateText = "TLS server sent no certificate";
  std::string pinMismatchText = "TLS certificate fingerprint mismatch";
};

// A libcurl easy handle per request, so concurrent send calls share nothing
// but the options. libcurl is loaded with the first request
// (core/curl_library.h). Errors: kInvalid for a request that cannot be built
// (bad URL or scheme, a header with a control character), kRefused for a pin
// or certificate failure, kTimedOut for the time limit, kUnavailable otherwise
// (libcurl that cannot be loaded included).
class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlHttpClientOptions options);
  Result<OutboundAnswer> send(const OutboundRequest& request) override;
  Result<OutboundAnswer> receive(const OutboundRequest& request, BodySink& sink) override;

 private:
  Result<OutboundAnswer> perform(const OutboundRequest& request, BodySink* sink);

  CurlHttpClientOptions options_;
};

// True when `value` may be sent as a header value: no CR, LF, NUL or other
// control character except the horizontal tab HTTP allows.
bool validHeaderValue(std::string_view value);

// The leaf-certificate pin check shared by this client and the controller:
// during each handshake the leaf's DER bytes are hashed and compared in
// constant time with `pin`, and the chain and host name are not looked at
// (a pinned peer is usually self-signed). An empty `pin` accepts any leaf
// and only records its fingerprint.
struct LeafPin {
  std::string pin;
  std::string seen;      // the leaf's fingerprint, once the handshake reached it
  bool matched = false;  // the leaf was compared with a non-empty pin and matched
};

// Makes every handshake of the curl easy handle check `state` (which must
// outlive the transfer): peer verification on, host-name check off, TLS
// session reuse off so no handshake skips the check. Fails only when libcurl
// itself cannot be loaded.
Status pinLeafCertificate(void* curlEasyHandle, LeafPin& state);

}  // namespace qv
