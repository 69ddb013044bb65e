// The control-plane reporter: each monitor cycle's snapshot and pending events
// go to the control server's "/ingest", signed with the reporter identity the
// way controllers sign requests to the agent. A 409 means the server does not
// know the identity yet: the agent enrols its public key on "/enroll" (with
// the bearer token, on that request only) and sends the same ingest again.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/request_signing.h"
#include "base/result.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "monitor/ingest_pusher.h"

namespace qv::monitor {

inline constexpr std::string_view kIngestEndpoint = "/ingest";
inline constexpr std::string_view kEnrollEndpoint = "/enroll";

// Cryptographic random bytes for the request nonces; an interface so tests can
// make the source fail.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Status fill(std::span<unsigned char> out) = 0;
};

// The kernel's random source.
class KernelRandomSource final : public RandomSource {
 public:
  Status fill(std::span<unsigned char> out) override;
};

// "control returned {code}": the push's error for a status it does not accept.
// Kind kUnavailable for a server error (5xx), kRefused for any other status.
Error httpError(int status);

class Reporter final : public IngestPusher {
 public:
  struct Settings {
    std::string controlURL;
    std::string controlToken;  // bearer token for "/enroll"; empty sends none
    std::string agentID;
    std::string agentName;
  };

  // `identity` is the 64-byte private key of loadOrCreateReporterIdentity;
  // `client` is makeReporterHttpClient's client in the agent.
  Reporter(Settings settings, std::string identity, HttpClient& client, Clock& clock,
           RandomSource& random);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // The ingest body is serialised once; after an enrolment the same bytes are
  // sent again, freshly signed. Errors: the endpoint's, the signing's, the
  // transport's (pin texts included) as they are, or httpError.
  Status pushIngest(const MetricsSnapshot& snapshot, const std::vector<Event>& events) override;

  // The URL for "/ingest" or "/enroll": the control URL's path without its
  // trailing "/" characters, followed by the name. kInvalid for a bad name or
  // URL, kRefused for plain http to a host outside the private network.
  Result<std::string> reporterEndpoint(std::string_view name) const;

  // One signed POST; the answer's status (its body is not read).
  Result<int> postReporter(std::string_view name, const std::string& body);

  // Adds the four signing headers over the endpoint name (never the control
  // URL's base path), a fresh timestamp and nonce, and the body.
  Status signReporterRequest(OutboundRequest& request, std::string_view name,
                             std::string_view body);

 private:
  Settings settings_;
  std::optional<api::SigningKey> key_;  // empty when the identity is not a usable key
  HttpClient& client_;
  Clock& clock_;
  RandomSource& random_;
};

// The control certificate fingerprint as compared: trimmed, every ":" removed,
// lower-case.
std::string normalizedControlFingerprint(std::string_view fingerprint);

// The reporter's one HTTP client, from the configured fingerprint: empty gives
// standard verification; a normalised fingerprint that is not 64 characters
// gives a client that fails every request with "invalid control certificate
// fingerprint" (the agent still starts); otherwise the client is pinned to that
// SHA-256 of the server's leaf certificate.
std::unique_ptr<HttpClient> makeReporterHttpClient(std::string_view fingerprint);

}  // namespace qv::monitor
