// The reporter's requests: endpoint resolution, signing and the ingest/enrol
// exchange. Nothing here logs: the bearer token and the key must never reach
// a log, and a failed push is reported only by the events it leaves pending.
#include "monitor/reporter.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <utility>

#include "core/private_host.h"
#include "core/text.h"
#include "core/time_text.h"
#include "json/json.h"
#include "monitor/reporter_identity.h"
#include "platform/random_bytes.h"

namespace qv::monitor {
namespace {

constexpr size_t kMaxControlURLBytes = 2048;
// Sixteen random bytes encode to 24 base64 characters ending in "=="; base64URLNoPadding drops the
// padding, leaving a 22-character nonce.
constexpr size_t kNonceBytes = 16;
// The length of a SHA-256 digest written as hex after normalizedControlFingerprint has removed the
// colons: 32 bytes give 64 characters.
constexpr size_t kFingerprintChars = 64;
// The only refusal pushIngest answers by enrolling and retrying; every other status outside the
// accepted range becomes httpError.
constexpr int kStatusConflict = 409;

constexpr const char* kUnsupportedEndpoint = "unsupported reporter endpoint";
constexpr const char* kControlURLMissing = "control URL is missing or too long";
constexpr const char* kControlURLShape =
    "control URL must be an http(s) base URL without credentials, query, or fragment";
constexpr const char* kControlURLUnencrypted =
    "unencrypted control URLs require localhost or a literal private-network address";
constexpr const char* kIdentityUnavailable = "reporter signing identity unavailable";
constexpr const char* kInvalidFingerprint = "invalid control certificate fingerprint";
constexpr const char* kNoCertificate = "control TLS server sent no certificate";
constexpr const char* kFingerprintMismatch = "control TLS certificate fingerprint mismatch";

// Any status below 300 counts as success; pushIngest treats 409 apart and every other status as an
// error.
bool accepted(int status) {
  return status < 300;
}

// URL-safe base64 without "=": the nonce alphabet the agent's verifier accepts.
std::string base64URLNoPadding(std::string_view bytes) {
  // Padding sits only at the end, so popping trailing "=" removes all of it; the loop below then
  // turns the standard alphabet into the URL-safe one.
  std::string text = api::base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// Only the 32-byte seed is used and the stored public half is not compared here; a wrong length or
// a rejected seed leaves key_ empty, so every signing fails with kUnavailable.
std::optional<api::SigningKey> signingKeyOf(std::string_view identity) {
  if (identity.size() != kReporterIdentityBytes) return std::nullopt;
  auto key = api::SigningKey::fromSeed(identity.substr(0, api::kEd25519KeyBytes));
  if (!key) return std::nullopt;
  return std::move(*key);
}

// What a fingerprint of the wrong length leaves the agent with: it still
// starts, and every push says why it cannot reach the control server.
class InvalidFingerprintClient final : public HttpClient {
 public:
  // Fails before anything is sent, so no request leaves with an unusable pin.
  Result<OutboundAnswer> send(const OutboundRequest&) override {
    return fail(ErrorKind::kInvalid, kInvalidFingerprint);
  }
};

}  // namespace

Status KernelRandomSource::fill(std::span<unsigned char> out) {
  return platform::fillRandomBytes(out);
}

// For example 503 gives kUnavailable, while 404 or a repeated 409 gives kRefused, as "control
// returned 404".
Error httpError(int status) {
  return Error(status >= 500 ? ErrorKind::kUnavailable : ErrorKind::kRefused,
               "control returned " + std::to_string(status));
}

Reporter::Reporter(Settings settings, std::string identity, HttpClient& client, Clock& clock,
                   RandomSource& random)
    : settings_(std::move(settings)),
      key_(signingKeyOf(identity)),
      client_(client),
      clock_(clock),
      random_(random) {}

Result<std::string> Reporter::reporterEndpoint(std::string_view name) const {
  if (name != kIngestEndpoint && name != kEnrollEndpoint) {
    return fail(ErrorKind::kInvalid, kUnsupportedEndpoint);
  }
  std::string_view text = trimSpace(settings_.controlURL);
  if (text.empty() || text.size() > kMaxControlURLBytes) {
    return fail(ErrorKind::kInvalid, kControlURLMissing);
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(ErrorKind::kInvalid, kControlURLShape);
  boost::urls::url url(*parsed);
  // The scheme is lower-cased once so that the checks below and the rebuilt URL both see "https"
  // or "http" whatever case was configured.
  const std::string scheme = toLowerAscii(url.scheme());
  const std::string host = url.host_address();
  if ((scheme != "https" && scheme != "http") || host.empty() || url.has_userinfo() ||
      url.has_query() || url.has_fragment()) {
    return fail(ErrorKind::kInvalid, kControlURLShape);
  }
  // Plain http is allowed only when privateNotifierHost accepts the host; https passes to any
  // host.
  if (scheme == "http" && !privateNotifierHost(host)) {
    return fail(ErrorKind::kRefused, kControlURLUnencrypted);
  }
  // Trailing slashes go before the name is appended: a path "/base//" becomes "/base/ingest", and
  // an empty path gives just "/ingest".
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  url.set_scheme(scheme);
  url.set_encoded_path(path + std::string(name));
  return std::string(url.buffer());
}

Status Reporter::signReporterRequest(OutboundRequest& request, std::string_view name,
                                     std::string_view body) {
  if (!key_) return fail(ErrorKind::kUnavailable, kIdentityUnavailable);
  const std::string timestamp = std::to_string(unixSeconds(clock_.now()));
  std::array<unsigned char, kNonceBytes> raw{};
  if (auto filled = random_.fill(raw); !filled) {
    return wrapError("create reporter signing nonce", filled.error());
  }
  const std::string nonce =
      base64URLNoPadding(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // The signed text uses the bare endpoint name rather than the full URL, so a base path in the
  // control URL does not change the signature.
  auto signature = key_->sign(api::canonicalString("POST", name, timestamp, nonce, body));
  if (!signature) return std::unexpected(signature.error());
  // Signing adds its four headers after Content-Type and any Authorization header; neither of
  // those is part of the signed text.
  request.headers.emplace_back(api::kKeyHeader, api::keyIDFor(key_->publicKey()));
  request.headers.emplace_back(api::kTimestampHeader, timestamp);
  request.headers.emplace_back(api::kNonceHeader, nonce);
  request.headers.emplace_back(api::kSignHeader, api::base64Encode(*signature));
  return ok();
}

Result<int> Reporter::postReporter(std::string_view name, const std::string& body) {
  auto url = reporterEndpoint(name);
  if (!url) return std::unexpected(url.error());
  OutboundRequest request;
  request.method = "POST";
  request.url = std::move(*url);
  request.body = body;
  request.headers.emplace_back("Content-Type", "application/json");
  // The bearer token is attached to enrolment only; ingest requests carry just the signature
  // headers.
  if (name == kEnrollEndpoint && !settings_.controlToken.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + settings_.controlToken);
  }
  if (auto signedOk = signReporterRequest(request, name, body); !signedOk) {
    return std::unexpected(signedOk.error());
  }
  auto answer = client_.send(request);
  if (!answer) return std::unexpected(answer.error());
  return answer->status;
}

Status Reporter::pushIngest(const MetricsSnapshot& snapshot, const std::vector<Event>& events) {
  // Events keep their order in the array; the body is encoded once here and reused byte for byte
  // by both ingest attempts.
  Json list = Json::array();
  for (const Event& event : events) list.push_back(eventJson(event));
  Json ingest = Json::object();
  ingest["agent"] = settings_.agentID;
  ingest["events"] = std::move(list);
  ingest["metrics"] = toJson(snapshot);
  ingest["name"] = settings_.agentName;
  ingest["schema"] = 1;
  ingest["ts"] = formatRFC3339(clock_.now());
  const std::string body = encodeJson(ingest);

  auto first = postReporter(kIngestEndpoint, body);
  if (!first) return std::unexpected(first.error());
  if (accepted(*first)) return ok();
  if (*first != kStatusConflict) return std::unexpected(httpError(*first));

  // The server does not know this identity yet: enrol it, then send the same
  // bytes again.
  Json enrol = Json::object();
  enrol["agent"] = settings_.agentID;
  enrol["name"] = settings_.agentName;
  enrol["publicKeyBase64"] = key_ ? api::base64Encode(key_->publicKey()) : std::string();
  enrol["schema"] = 1;
  auto enrolled = postReporter(kEnrollEndpoint, encodeJson(enrol));
  if (!enrolled) return std::unexpected(enrolled.error());
  if (!accepted(*enrolled)) return std::unexpected(httpError(*enrolled));

  // The retry goes through postReporter again, so it gets a fresh timestamp and nonce; a second
  // 409 is not retried and becomes a kRefused httpError.
  auto second = postReporter(kIngestEndpoint, body);
  if (!second) return std::unexpected(second.error());
  if (accepted(*second)) return ok();
  return std::unexpected(httpError(*second));
}

std::string normalizedControlFingerprint(std::string_view fingerprint) {
  std::string out;
  // For example " AB:cd:EF " becomes "abcdef"; only the ends are trimmed, so a space inside stays
  // and counts towards the 64-character length.
  for (char c : trimSpace(fingerprint)) {
    if (c != ':') out += c;
  }
  return toLowerAscii(out);
}

std::unique_ptr<HttpClient> makeReporterHttpClient(std::string_view fingerprint) {
  const std::string pin = normalizedControlFingerprint(fingerprint);
  if (pin.empty()) return std::make_unique<CurlHttpClient>(CurlHttpClientOptions{});
  // A wrong length does not stop construction; the reporter gets a client whose every send fails
  // with the invalid-fingerprint error.
  if (pin.size() != kFingerprintChars) return std::make_unique<InvalidFingerprintClient>();
  CurlHttpClientOptions options;
  options.pinnedLeafSha256 = pin;
  options.noCertificateText = kNoCertificate;
  options.pinMismatchText = kFingerprintMismatch;
  return std::make_unique<CurlHttpClient>(options);
}

}  // namespace qv::monitor
