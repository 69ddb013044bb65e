// The exporter's plain-HTTP face (Prometheus scrapes it on the monitoring
// host): "/probe?target=NAME" fetches that agent now, "/metrics" answers the
// exporter's own metrics. Bounded: request head size, connections, read and
// idle times; probes run on a worker pool, never on the network threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "exporter/prober.h"

namespace qv::exporter {

inline constexpr std::string_view kDefaultListenAddress = "127.0.0.1:9858";

struct ListenAddress {
  std::string host;  // an IP literal (without brackets)
  uint16_t port = 0;
};

// "IP:PORT" or "[IPv6]:PORT" ("localhost" is 127.0.0.1). An empty host, the
// implicit every-address form, is refused: listening on all addresses must be
// asked for by naming 0.0.0.0 or [::].
Result<ListenAddress> parseListenAddress(std::string_view text);

struct Reply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

// One request's answer, without the network: method, target as sent, and
// the X-Prometheus-Scrape-Timeout-Seconds value when there was one.
Reply answerRequest(Prober& prober, std::string_view method, std::string_view target,
                    std::optional<std::string_view> scrapeTimeout);

struct ServerSettings {
  unsigned ioThreads = 2;
  unsigned workers = 32;           // probes at once
  unsigned maxConnections = 256;
};

class ExporterServer {
 public:
  // Binds and starts serving at once.
  static Result<std::unique_ptr<ExporterServer>> start(const ListenAddress& address, Prober& prober,
                                                       ServerSettings settings = {});
  ~ExporterServer();
  ExporterServer(const ExporterServer&) = delete;
  ExporterServer& operator=(const ExporterServer&) = delete;

  uint16_t port() const;
  // Stops accepting, drops open connections, lets running probes finish.
  void stop();

  struct Impl;

 private:
  explicit ExporterServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::exporter
