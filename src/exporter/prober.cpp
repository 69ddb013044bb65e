/*
 * Fetches agent snapshots on demand and keeps the exporter's own counters. The constructor builds
 * one Agent per target, holding its pinned session, a mutex, a cached version and series
 * pre-registered in a private registry. probe() finds the agent, waits for its mutex within the
 * deadline, then State::fetch signs a GET of "/metrics", turns transport errors and statuses into
 * a FetchFailure, parses the JSON and refreshes the version from "/health" after a new handshake.
 * probe() then records time, handshakes, the probe and any failure reason, and renders either the
 * snapshot or the failure as exposition text.
 */
#include "exporter/prober.h"

#include <charconv>
#include <cmath>
#include <mutex>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "core/build_info.h"
#include "ctl/controller_key.h"
#include "ctl/pinned_client.h"
#include "json/json.h"

namespace qv::exporter {
namespace {

using Clock = std::chrono::steady_clock;

// Per-target state: mu serialises use of session, version, versionConnection and
// handshakesCounted, and the counter pointers refer to series owned by families in the State's
// registry.
struct Agent {
  Target target;
  ctl::PinnedSession session;
  std::timed_mutex mu;            // one probe at a time on the connection
  std::string version;            // from "/health", read once per connection
  // Compared with session.handshakes() to tell whether a new TLS connection was opened since the
  // version was read.
  uint64_t versionConnection = 0; // handshakes() when the version was read
  // Handshakes already added to the counter, so each probe adds only the difference.
  uint64_t handshakesCounted = 0;
  prometheus::Counter* probes = nullptr;
  std::map<FetchFailure, prometheus::Counter*> failures;
  prometheus::Histogram* fetchSeconds = nullptr;
  prometheus::Counter* handshakes = nullptr;

  explicit Agent(const Target& t) : target(t), session(t.url, t.pin) {}
};

// Seconds from 5 ms to 10 s, built once as a function-local static and shared by every target's
// histogram.
const prometheus::Histogram::BucketBoundaries& buckets() {
  static const prometheus::Histogram::BucketBoundaries b = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                            0.5,   1,    2.5,   5,    10};
  return b;
}

}  // namespace

// Example: header "5" gives 5000 ms less the 250 ms margin, 4750 ms; an absent header or "0",
// "-1", "5s" or "inf" gives 10000 − 250 = 9750 ms.
std::chrono::milliseconds fetchDeadline(std::optional<std::string_view> headerValue) {
  double seconds = std::chrono::duration<double>(kDefaultScrapeTimeout).count();
  if (headerValue) {
    std::string_view v = *headerValue;
    double parsed = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
    if (ec == std::errc() && end == v.data() + v.size() && std::isfinite(parsed) && parsed > 0) {
      seconds = parsed;
    }
  }
  // The cap is applied while still a double, so a huge header value such as "1e300" becomes 120000
  // ms before the cast to int64 rather than overflowing it; "500" gives 120000 − 250 = 119750 ms.
  auto limit = std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds * 1000.0, 
      static_cast<double>(kMaxScrapeTimeout.count()))));
  limit -= kDeadlineMargin;
  // A very short timeout such as "0.2" (200 − 250 = −50 ms) is raised to this 100 ms floor.
  return std::max(limit, std::chrono::milliseconds(100));
}

// The pinned client's kRefused kind is reported as a pin mismatch; kinds not listed fall through
// to the message test below.
FetchFailure failureOf(const Error& error) {
  switch (error.kind) {
    case ErrorKind::kRefused: return FetchFailure::kPinMismatch;
    case ErrorKind::kTimedOut: return FetchFailure::kTimeout;
    case ErrorKind::kTooLarge: return FetchFailure::kBadAnswer;
    default: break;
  }
  // libcurl names handshake failures by their layer; the rest is the network.
  if (error.message.find("SSL") != std::string::npos || error.message.find("TLS") != std::string::npos) {
    return FetchFailure::kTls;
  }
  return FetchFailure::kUnreachable;
}

// Only exactly 200 is success; any other code, including 204 or a redirect, is kHttpStatus unless
// it is 401, 403 or 429.
std::optional<FetchFailure> failureOfStatus(long status) {
  switch (status) {
    case 200: return std::nullopt;
    case 401: return FetchFailure::kUnauthorized;
    case 403: return FetchFailure::kForbidden;
    case 429: return FetchFailure::kRateLimited;
    default: return FetchFailure::kHttpStatus;
  }
}

// std::less<> lets agents.find take a string_view without building a std::string.
struct Prober::State {
  api::SigningKey key;
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::map<std::string, std::unique_ptr<Agent>, std::less<>> agents;

  explicit State(api::SigningKey k) : key(std::move(k)) {}

  // The signed snapshot, or why there is none.
  Result<Json> fetch(Agent& a, Clock::time_point deadline, FetchFailure& why) {
    // Time remaining before the deadline, never below 1 ms, so a call made after the deadline
    // still gets a positive timeout rather than zero or a negative one.
    auto left = [&] {
      return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                      std::chrono::milliseconds(1));
    };
    ctl::HttpCall call;
    call.method = "GET";
    call.target = "/metrics";
    call.timeoutMs = left();
    // The signature covers the method, the target and an empty body; a signing failure is reported
    // as kUnreachable.
    auto headers = ctl::signatureHeaders(key, call.method, call.target, "");
    if (!headers) {
      why = FetchFailure::kUnreachable;
      return std::unexpected(headers.error());
    }
    call.headers = std::move(*headers);
    auto answer = a.session.call(call);
    if (!answer) {
      why = failureOf(answer.error());
      return std::unexpected(answer.error());
    }
    // A non-200 answer becomes an Error of kind kRefused carrying the status, while why holds the
    // precise reason for the label.
    if (auto bad = failureOfStatus(answer->status)) {
      why = *bad;
      return fail(ErrorKind::kRefused, "agent answered " + std::to_string(answer->status));
    }
    if (answer->body.size() > kMaxSnapshotBytes) {
      why = FetchFailure::kBadAnswer;
      return fail(ErrorKind::kTooLarge, "snapshot too large");
    }
    auto snapshot = parseJson(answer->body);
    // Only a JSON object counts as a snapshot; an array or scalar is a bad answer like unparseable
    // text.
    if (!snapshot || !snapshot->is_object()) {
      why = FetchFailure::kBadAnswer;
      return fail(ErrorKind::kInvalid, "answer is not a snapshot");
    }
    // The version is not in the snapshot; the public "/health" has it and is
    // read again only on a new connection (an upgraded agent restarts).
    if (a.version.empty() || a.versionConnection != a.session.handshakes()) {
      ctl::HttpCall health;
      health.method = "GET";
      health.target = "/health";
      health.timeoutMs = left();
      if (auto h = a.session.call(health); h && h->status == 200) {
        if (auto j = parseJson(h->body); j && j->is_object()) {
          auto v = j->find("version");
          if (v != j->end() && v->is_string() && v->get<std::string>().size() <= 64) {
            a.version = v->get<std::string>();
            a.versionConnection = a.session.handshakes();
          }
        }
      }
    }
    return snapshot;
  }
};

// Every series is created here, including one per failure reason per target, so all of them are
// exposed at zero before the first probe.
Prober::Prober(std::vector<Target> targets, api::SigningKey key)
    : state_(std::make_unique<State>(std::move(key))) {
  auto& r = *state_->registry;
  auto& probes = prometheus::BuildCounter().Name("qvwarden_exporter_probes_total")
                     .Help("Probes answered, per target.").Register(r);
  auto& failures = prometheus::BuildCounter().Name("qvwarden_exporter_probe_failures_total")
                       .Help("Probes that got no snapshot, per target and reason.").Register(r);
  auto& seconds = prometheus::BuildHistogram().Name("qvwarden_exporter_fetch_duration_seconds")
                      .Help("Time to fetch a target's snapshot.").Register(r);
  auto& handshakes = prometheus::BuildCounter().Name("qvwarden_exporter_tls_handshakes_total")
                         .Help("TLS connections opened to a target (kept alive between probes).")
                         .Register(r);
  auto& build = prometheus::BuildGauge().Name("qvwarden_exporter_build_info")
                    .Help("The exporter's version.").Register(r);
  build.Add({{"version", std::string(kAgentVersion)}}).Set(1);
  auto& count = prometheus::BuildGauge().Name("qvwarden_exporter_targets")
                    .Help("Targets in the target file.").Register(r);
  count.Add({}).Set(static_cast<double>(targets.size()));
  for (const auto& t : targets) {
    auto a = std::make_unique<Agent>(t);
    a->probes = &probes.Add({{"target", t.name}});
    for (FetchFailure f : allFetchFailures()) {
      a->failures[f] = &failures.Add({{"target", t.name}, {"reason", std::string(reasonLabel(f))}});
    }
    a->fetchSeconds = &seconds.Add({{"target", t.name}}, buckets());
    a->handshakes = &handshakes.Add({{"target", t.name}});
    state_->agents.emplace(t.name, std::move(a));
  }
}

Prober::~Prober() = default;

bool Prober::knows(std::string_view target) const { return state_->agents.find(target) != state_->agents.end(); }

size_t Prober::targetCount() const { return state_->agents.size(); }

// An unknown target answers as unreachable without touching any counter.
std::string Prober::probe(std::string_view target, std::chrono::milliseconds deadline) {
  auto it = state_->agents.find(target);
  if (it == state_->agents.end()) return exposition(failureFamilies(FetchFailure::kUnreachable));
  Agent& a = *it->second;
  auto start = Clock::now();
  std::unique_lock lock(a.mu, std::defer_lock);
  // A probe still waiting for the one before it past its own deadline is a timeout.
  if (!lock.try_lock_for(deadline)) {
    a.probes->Increment();
    a.failures[FetchFailure::kTimeout]->Increment();
    return exposition(failureFamilies(FetchFailure::kTimeout));
  }
  // Overwritten by fetch on each of its failure paths; the initial value is only a default.
  FetchFailure why = FetchFailure::kUnreachable;
  auto snapshot = state_->fetch(a, start + deadline, why);
  // Observed for failures as well as successes, but not for probes that timed out waiting for the
  // lock.
  a.fetchSeconds->Observe(std::chrono::duration<double>(Clock::now() - start).count());
  uint64_t opened = a.session.handshakes();
  // Example: 3 handshakes counted and session now at 4 adds 1; this is done under the lock so
  // concurrent probes of one target cannot count the same handshake twice.
  a.handshakes->Increment(static_cast<double>(opened - a.handshakesCounted));
  a.handshakesCounted = opened;
  a.probes->Increment();
  if (!snapshot) {
    a.failures[why]->Increment();
    return exposition(failureFamilies(why));
  }
  // The version may be empty when "/health" has not yet given one.
  return exposition(snapshotFamilies(*snapshot, a.version));
}

std::string Prober::selfMetrics() const { return exposition(state_->registry->Collect()); }

}  // namespace qv::exporter
