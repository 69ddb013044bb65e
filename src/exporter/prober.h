// Fetches one agent's signed snapshot per probe over that agent's own
// kept-alive pinned connection, and keeps the exporter's own counters.
// Targets are fixed at start; a name not among them is never fetched.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/request_signing.h"
#include "base/result.h"
#include "exporter/exposition.h"
#include "exporter/targets.h"

namespace qv::exporter {

// Prometheus' default scrape timeout, used when the scraper does not say.
inline constexpr std::chrono::milliseconds kDefaultScrapeTimeout{10'000};
// Kept back from the scraper's deadline so the answer reaches it in time.
inline constexpr std::chrono::milliseconds kDeadlineMargin{250};
inline constexpr std::chrono::milliseconds kMaxScrapeTimeout{120'000};
// A snapshot is a few kilobytes; anything near this is not one.
inline constexpr size_t kMaxSnapshotBytes = 4u << 20;

// The fetch time limit for the value of X-Prometheus-Scrape-Timeout-Seconds
// (nullopt when the header is absent): a positive decimal number of seconds,
// less the margin; anything unreadable gets the default.
std::chrono::milliseconds fetchDeadline(std::optional<std::string_view> headerValue);

// A transport error (from the pinned client) or an answer status as a reason;
// nullopt for a 200.
FetchFailure failureOf(const Error& error);
std::optional<FetchFailure> failureOfStatus(long status);

class Prober {
 public:
  Prober(std::vector<Target> targets, api::SigningKey key);
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  bool knows(std::string_view target) const;
  size_t targetCount() const;

  // The probe answer (exposition text) for a known target. Probes of one
  // target are serialised on its connection; different targets run at once.
  std::string probe(std::string_view target, std::chrono::milliseconds deadline);

  // The exporter's own metrics: probes, failures by reason, fetch time and
  // TLS handshakes per target, build information.
  std::string selfMetrics() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qv::exporter
