// A stand-in for the controller's release download: HTTPS on 127.0.0.1 at a
// port the kernel picks, with a self-signed certificate of its own, serving
// one scripted answer to every request and recording each request line.
// Bodies go out with a Content-Length or chunked; the declared length can
// be made to lie (a length above what is sent), and a redirect is a status
// with a Location.
//
//   ReleaseServer server;
//   server.serve({.body = candidateBytes});
//   client.receive({.method = "GET", .url = server.url()}, sink);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

struct ReleaseAnswer {
  int status = 200;
  std::string body;
  bool chunked = false;                    // no Content-Length: the body in chunks
  std::optional<uint64_t> declaredLength;  // Content-Length sent instead of the body's size
  std::string location;                    // sent as Location when set
  std::chrono::milliseconds delay{0};      // before the answer starts
};

class ReleaseServer {
 public:
  ReleaseServer();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  uint16_t port() const;
  // "https://127.0.0.1:{port}{path}".
  std::string url(const std::string& path = "/agent/binary") const;
  // Lower-case hex SHA-256 of the certificate's DER bytes.
  std::string fingerprint() const;

  void serve(ReleaseAnswer answer);
  // Each request's first line ("GET /agent/binary HTTP/1.1"), in order.
  std::vector<std::string> requests() const;
  // True once `count` requests arrived within `limit`.
  bool waitForRequests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::testing
