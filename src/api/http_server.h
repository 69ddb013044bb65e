// The agent's HTTPS server: TLS 1.2 and newer on listeners opened per
// endpoint, HTTP/1.1 with fixed time and size limits, exact-path routes run
// on a bounded worker pool (never on the network threads), a connection
// state hook and a graceful shutdown. The HTTP library stays inside the .cpp.
//
//   auto server = HttpServer::create(options);          // certificate, limits
//   (*server)->addRoute({"/health", handler});          // before listening
//   auto id = (*server)->listen("127.0.0.1:8799");
//   (*server)->serve(*id);                              // blocks until shutdown
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/http_types.h"
#include "base/result.h"

namespace qv::api {

// Bodies all requests being read may hold together; a request whose body
// would pass it is answered 503 with Retry-After, its body unread.
inline constexpr size_t kMaxBodyBytesInFlight = 32 * 1024 * 1024;
// After a request whose body was at least this large the freed memory is
// handed back to the system (a burst of large bodies would otherwise leave
// the process at its peak size).
inline constexpr size_t kTrimAfterBodyBytes = 1024 * 1024;

struct ServerLimits {
  std::chrono::milliseconds headerTimeout{5'000};  // also bounds the TLS handshake
  std::chrono::milliseconds readTimeout{15'000};   // whole request, body included
  std::chrono::milliseconds writeTimeout{75'000};
  std::chrono::milliseconds idleTimeout{30'000};  // between keep-alive requests
  size_t maxHeaderBytes = 65'536;
};

struct ServerOptions {
  // The server's own address: the endpoint served when the listen list is empty.
  std::string address;
  std::string certificatePem;
  std::string privateKeyPem;
  ServerLimits limits;
  unsigned ioThreads = 2;
  unsigned workerThreads = 12;
};

// Path (percent-decoded) and raw query of a request target in origin or
// absolute form; false for a target the server answers with 400.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

// The text of the result that serve() returns after a graceful shutdown.
inline constexpr std::string_view kServerClosed = "http: Server closed";
bool isServerClosed(const Error& error);

// What one endpoint's serving loop needs; the start-up retry loop is written
// against this so it can be driven without sockets.
class EndpointServer {
 public:
  virtual ~EndpointServer() = default;
  virtual const std::string& address() const = 0;
  // Opens a TCP listener on "host:port" (IPv6 hosts in brackets); its id.
  virtual Result<uint64_t> listen(const std::string& endpoint) = 0;
  // Accepts and serves on the listener until a graceful shutdown (the
  // kServerClosed error) or an accept failure (any other error).
  virtual Status serve(uint64_t listener) = 0;
};

class HttpServer final : public EndpointServer {
 public:
  static Result<std::unique_ptr<HttpServer>> create(ServerOptions options);
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Configuration: call before the first listen().
  void addRoute(Route route);
  // The server-wide wrapper after the security headers, before the route:
  // it runs once the header is read, before the body, and either answers
  // (the request ends there, its body unread) or calls next, after which the
  // body is read and the route runs. Nothing it does after next is seen.
  void setRequestWrapper(Middleware wrapper);
  void setConnectionHook(ConnectionHook hook);

  const std::string& address() const override;
  Result<uint64_t> listen(const std::string& endpoint) override;
  Status serve(uint64_t listener) override;
  // The bound port of a listener (tests listen on port 0).
  uint16_t listenerPort(uint64_t listener) const;

  // Serves one connection whose bytes are `input` (its end is the peer's end
  // of sending) without TLS, through the same reading, limits, connection
  // hook and pipeline as a listener's connections; returns what the server
  // wrote, at most `outputLimit` bytes. Drives the server with raw bytes in
  // tests and fuzzing; `peer` supplies the remote address and port.
  std::string serveCleartextConnection(std::string_view input, const ConnectionInfo& peer,
                                       size_t outputLimit = 1 << 20);

  // Stops accepting, closes idle connections, lets open requests finish and
  // closes whatever is left when `grace` has passed. Every serve() returns.
  void shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::api
