#include "monitor/reporter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/request_signing.h"
#include "core/text.h"
#include "json/json.h"
#include "metrics/metrics_snapshot.h"
#include "support/fake_clock.h"
#include "support/fakes/recording_http_client.h"
#include "support/recording_receiver.h"

namespace qv::monitor {
namespace {

using qv::testing::FakeClock;
using qv::testing::RecordingHttpClient;
using qv::testing::RecordingReceiver;

constexpr const char* kUnencrypted =
    "unencrypted control URLs require localhost or a literal private-network address";
constexpr const char* kShape =
    "control URL must be an http(s) base URL without credentials, query, or fragment";
constexpr const char* kMissing = "control URL is missing or too long";

class FailingRandom final : public RandomSource {
 public:
  Status fill(std::span<unsigned char>) override { return fail("random source exhausted"); }
};

std::string identityFromSeed(char fill) {
  auto key = api::SigningKey::fromSeed(std::string(32, fill));
  EXPECT_TRUE(key.has_value());
  return key->seed() + key->publicKey();
}

Result<OutboundAnswer> status(int code) {
  OutboundAnswer answer;
  answer.status = code;
  return answer;
}

std::vector<Result<OutboundAnswer>> statuses(std::vector<int> codes) {
  std::vector<Result<OutboundAnswer>> script;
  for (int code : codes) script.push_back(status(code));
  return script;
}

std::string headerOf(const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalFoldAscii(key, name)) return value;
  }
  return {};
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view name) {
  for (const auto& header : headers) {
    if (equalFoldAscii(header.first, name)) return true;
  }
  return false;
}

// What a control server checks: the key id of the enrolled key, the clock's
// time, a 22-character URL-safe nonce and an Ed25519 signature over the
// endpoint name (not the path asked for) and the exact body.
void expectSignedBy(const std::string& publicKey,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    std::string_view signedPath, std::string_view body,
                    std::string_view timestamp = "1765800000") {
  EXPECT_EQ(headerOf(headers, "X-QV-Key"), api::keyIDFor(publicKey));
  EXPECT_EQ(headerOf(headers, "X-QV-Timestamp"), timestamp);
  const std::string nonce = headerOf(headers, "X-QV-Nonce");
  EXPECT_EQ(nonce.size(), 22u);
  EXPECT_EQ(
      nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos)
      << nonce;
  const std::string signature = headerOf(headers, "X-QV-Sign");
  EXPECT_EQ(signature.size(), 88u);
  auto raw = api::base64Decode(signature);
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(api::ed25519Verify(
      publicKey, api::canonicalString("POST", signedPath, timestamp, nonce, body), *raw));
}

struct ReporterFixture {
  explicit ReporterFixture(std::string controlURL, std::string token = "enrol-token",
                           std::string identity = identityFromSeed('r'))
      : reporter({std::move(controlURL), std::move(token), "agent-1", "web1"}, identity, client,
                 clock, random),
        publicKey(identity.size() == 64 ? identity.substr(32) : std::string()) {}

  RecordingHttpClient client;
  FakeClock clock;
  KernelRandomSource random;
  Reporter reporter;
  std::string publicKey;
};

TEST(Reporter, EndpointFromTheControlURL) {
  const std::string longURL = "https://control.example/" + std::string(2025, 'a');
  ASSERT_EQ(longURL.size(), 2049u);
  const struct {
    std::string controlURL;
    std::string_view name;
    std::string want;  // the URL, or the error text
    bool ok;
  } cases[] = {
      {"https://control.example", "/ingest", "https://control.example/ingest", true},
      {"  https://control.example:8443/  ", "/enroll", "https://control.example:8443/enroll", true},
      {"https://control.example/agents/api", "/ingest", "https://control.example/agents/api/ingest",
       true},
      {"https://control.example/agents/api///", "/enroll",
       "https://control.example/agents/api/enroll", true},
      {"HTTPS://control.example/", "/ingest", "https://control.example/ingest", true},
      {"http://10.0.0.5", "/ingest", "http://10.0.0.5/ingest", true},
      {"http://localhost:9000/api/", "/ingest", "http://localhost:9000/api/ingest", true},
      {"http://[fd00::1]:8080", "/ingest", "http://[fd00::1]:8080/ingest", true},
      {"http://100.64.0.5", "/ingest", "http://100.64.0.5/ingest", true},
      {"https://8.8.8.8", "/ingest", "https://8.8.8.8/ingest", true},
      {"http://8.8.8.8", "/ingest", kUnencrypted, false},
      {"http://172.32.0.1", "/ingest", kUnencrypted, false},
      {"http://control.example", "/ingest", kUnencrypted, false},
      {"https://control.example/?site=1", "/ingest", kShape, false},
      {"https://control.example/?", "/ingest", kShape, false},
      {"https://control.example/#top", "/ingest", kShape, false},
      {"https://user:secret@control.example/", "/ingest", kShape, false},
      {"https://user@control.example/", "/ingest", kShape, false},
      {"ftp://control.example/", "/ingest", kShape, false},
      {"https:///agents", "/ingest", kShape, false},
      {"control.example/agents", "/ingest", kShape, false},
      {"", "/ingest", kMissing, false},
      {"   ", "/ingest", kMissing, false},
      {longURL, "/ingest", kMissing, false},
      {"https://control.example", "/metrics", "unsupported reporter endpoint", false},
      {"https://control.example", "ingest", "unsupported reporter endpoint", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.controlURL + " " + std::string(c.name));
    ReporterFixture f(c.controlURL);
    auto url = f.reporter.reporterEndpoint(c.name);
    if (c.ok) {
      ASSERT_TRUE(url.has_value()) << url.error().message;
      EXPECT_EQ(*url, c.want);
    } else {
      ASSERT_FALSE(url.has_value()) << *url;
      EXPECT_EQ(url.error().message, c.want);
      EXPECT_EQ(url.error().kind,
                c.want == kUnencrypted ? ErrorKind::kRefused : ErrorKind::kInvalid);
    }
  }
}

TEST(Reporter, PushFollowsTheControlServersStatuses) {
  const struct {
    std::vector<int> answers;
    std::string error;  // empty: success
    std::vector<std::string> targets;
  } cases[] = {
      {{200}, "", {"/ingest"}},
      {{204}, "", {"/ingest"}},
      {{409, 201, 200}, "", {"/ingest", "/enroll", "/ingest"}},
      {{409, 401}, "control returned 401", {"/ingest", "/enroll"}},
      {{409, 201, 409}, "control returned 409", {"/ingest", "/enroll", "/ingest"}},
      {{409, 200, 503}, "control returned 503", {"/ingest", "/enroll", "/ingest"}},
      {{500}, "control returned 500", {"/ingest"}},
      {{302}, "control returned 302", {"/ingest"}},
      {{401}, "control returned 401", {"/ingest"}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (int answer : c.answers) trace += std::to_string(answer) + " ";
    SCOPED_TRACE(trace);
    ReporterFixture f("https://control.example/agents/api/");
    f.client.answer(statuses(c.answers));
    const Event event{.id = "agent-1:cpu_high:CPU_97%",
                      .ts = "2025-12-15T12:00:00Z",
                      .kind = "cpu_high",
                      .severity = "critical",
                      .detail = "CPU 97%",
                      .value = 97.4};
    Status pushed = f.reporter.pushIngest(MetricsSnapshot{}, {event});
    if (c.error.empty()) {
      EXPECT_TRUE(pushed.has_value()) << pushed.error().message;
    } else {
      ASSERT_FALSE(pushed.has_value());
      EXPECT_EQ(pushed.error().message, c.error);
    }

    auto requests = f.client.requests();
    ASSERT_EQ(requests.size(), c.targets.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& r = requests[i];
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.url, "https://control.example/agents/api" + c.targets[i]);
      EXPECT_EQ(headerOf(r.headers, "Content-Type"), "application/json");
      const bool enrol = c.targets[i] == "/enroll";
      EXPECT_EQ(hasHeader(r.headers, "Authorization"), enrol);
      if (enrol) {
        EXPECT_EQ(headerOf(r.headers, "Authorization"), "Bearer enrol-token");
      }
      expectSignedBy(f.publicKey, r.headers, c.targets[i], r.body);
    }
    // The ingest after an enrolment is the same bytes, signed afresh.
    if (requests.size() == 3) {
      EXPECT_EQ(requests[2].body, requests[0].body);
      EXPECT_NE(headerOf(requests[2].headers, "X-QV-Nonce"),
                headerOf(requests[0].headers, "X-QV-Nonce"));
    }
  }
}

TEST(Reporter, IngestAndEnrolBodies) {
  ReporterFixture f("https://control.example");
  f.client.answer(statuses({409, 201, 200}));
  ASSERT_TRUE(f.reporter.pushIngest(MetricsSnapshot{}, {}).has_value());
  auto requests = f.client.requests();
  ASSERT_EQ(requests.size(), 3u);

  EXPECT_EQ(requests[0].body, R"({"agent":"agent-1","events":[],"metrics":)" +
                                  encodeJson(toJson(MetricsSnapshot{})) +
                                  R"(,"name":"web1","schema":1,"ts":"2025-12-15T12:00:00Z"})");
  EXPECT_EQ(requests[1].body, R"({"agent":"agent-1","name":"web1","publicKeyBase64":")" +
                                  api::base64Encode(f.publicKey) + R"(","schema":1})");

  const Event raised{.id = "agent-1:ufw_inactive:UFW_firewall_is_inactive",
                     .ts = "2025-12-15T11:59:30Z",
                     .kind = "ufw_inactive",
                     .severity = "warning",
                     .detail = "UFW firewall is inactive"};
  Event cleared = raised;
  cleared.cleared = true;
  f.client.clear();
  f.client.answer(statuses({200}));
  ASSERT_TRUE(f.reporter.pushIngest(MetricsSnapshot{}, {raised, cleared}).has_value());
  auto ingest = parseJson(f.client.requests().at(0).body);
  ASSERT_TRUE(ingest.has_value());
  EXPECT_EQ((*ingest)["events"], Json::array({eventJson(raised), eventJson(cleared)}));
}

TEST(Reporter, EnrolmentWithoutTokenSendsNoAuthorization) {
  ReporterFixture f("https://control.example", "");
  f.client.answer(statuses({409, 201, 200}));
  ASSERT_TRUE(f.reporter.pushIngest(MetricsSnapshot{}, {}).has_value());
  for (const auto& r : f.client.requests()) EXPECT_FALSE(hasHeader(r.headers, "Authorization"));
}

TEST(Reporter, FailuresBeforeTheRequestSendNothing) {
  {
    ReporterFixture f("http://203.0.113.7");
    Status pushed = f.reporter.pushIngest(MetricsSnapshot{}, {});
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().message, kUnencrypted);
    EXPECT_TRUE(f.client.requests().empty());
  }
  {
    ReporterFixture f("https://control.example", "t", "");
    Status pushed = f.reporter.pushIngest(MetricsSnapshot{}, {});
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().message, "reporter signing identity unavailable");
    EXPECT_TRUE(f.client.requests().empty());
  }
  {
    RecordingHttpClient client;
    FakeClock clock;
    FailingRandom random;
    Reporter reporter({"https://control.example", "t", "agent-1", "web1"}, identityFromSeed('r'),
                      client, clock, random);
    auto posted = reporter.postReporter("/ingest", "{}");
    ASSERT_FALSE(posted.has_value());
    EXPECT_EQ(posted.error().message, "create reporter signing nonce: random source exhausted");
    EXPECT_TRUE(client.requests().empty());
  }
}

TEST(Reporter, TransportErrorsAreThePushsErrors) {
  ReporterFixture f("https://control.example");
  f.client.answer({fail(ErrorKind::kRefused, "control TLS certificate fingerprint mismatch")});
  Status pushed = f.reporter.pushIngest(MetricsSnapshot{}, {});
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().message, "control TLS certificate fingerprint mismatch");
  EXPECT_EQ(pushed.error().kind, ErrorKind::kRefused);

  // An enrolment that cannot be sent ends the push with its error.
  f.client.clear();
  f.client.answer({status(409), fail(ErrorKind::kTimedOut, "timed out")});
  pushed = f.reporter.pushIngest(MetricsSnapshot{}, {});
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().message, "timed out");
  EXPECT_EQ(f.client.requests().size(), 2u);
}

TEST(Reporter, FingerprintNormalisation) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"  AB:cd:EF  ", "abcdef"},
      {"\tA1B2\n", "a1b2"},
      {":::", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizedControlFingerprint(c.in), c.want);
  }
}

// The fingerprint as operators copy it from a certificate viewer.
std::string colonPairsUpper(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += toUpperAscii(hex.substr(i, 2));
  }
  return out;
}

TEST(ReporterTls, PinnedToTheLeafCertificate) {
  RecordingReceiver control(RecordingReceiver::kHttps);
  control.answer({409, 201, 200});
  const std::string pin = colonPairsUpper(control.fingerprint());
  ASSERT_EQ(pin.size(), 95u);
  auto client = makeReporterHttpClient(pin);
  FakeClock clock;
  KernelRandomSource random;
  Reporter reporter({control.url() + "/agents/api", "enrol-token", "agent-1", "web1"},
                    identityFromSeed('t'), *client, clock, random);

  Status pushed = reporter.pushIngest(MetricsSnapshot{}, {});
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
  auto requests = control.requests();
  ASSERT_EQ(requests.size(), 3u);
  auto enrol = parseJson(requests[1].body);
  ASSERT_TRUE(enrol.has_value());
  auto enrolledKey = api::base64Decode((*enrol)["publicKeyBase64"].get<std::string>());
  ASSERT_TRUE(enrolledKey.has_value());
  const char* signedPaths[] = {"/ingest", "/enroll", "/ingest"};
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, std::string("/agents/api") + signedPaths[i]);
    EXPECT_EQ(requests[i].header("Authorization").has_value(), i == 1);
    expectSignedBy(*enrolledKey, requests[i].headers, signedPaths[i], requests[i].body);
  }
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer enrol-token");
  EXPECT_EQ(requests[2].body, requests[0].body);
}

TEST(ReporterTls, AnyOtherPinReachesNoRequest) {
  RecordingReceiver control(RecordingReceiver::kHttps);
  std::string other = control.fingerprint();
  other[0] = other[0] == '0' ? '1' : '0';
  const struct {
    std::string name;
    std::string fingerprint;
    std::string error;  // empty: any error of the standard verification
  } cases[] = {
      {"another certificate", other, "control TLS certificate fingerprint mismatch"},
      {"64 characters, not hex", std::string(64, 'z'),
       "control TLS certificate fingerprint mismatch"},
      {"63 characters", control.fingerprint().substr(1), "invalid control certificate fingerprint"},
      {"65 characters", control.fingerprint() + "0", "invalid control certificate fingerprint"},
      {"no fingerprint: standard verification of a self-signed server", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    control.clear();
    auto client = makeReporterHttpClient(c.fingerprint);
    FakeClock clock;
    KernelRandomSource random;
    Reporter reporter({control.url(), "enrol-token", "agent-1", "web1"}, identityFromSeed('t'),
                      *client, clock, random);
    Status pushed = reporter.pushIngest(MetricsSnapshot{}, {});
    ASSERT_FALSE(pushed.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(pushed.error().message, c.error);
    } else {
      EXPECT_EQ(pushed.error().kind, ErrorKind::kRefused) << pushed.error().message;
    }
    EXPECT_TRUE(control.requests().empty());
  }
}

}  // namespace
}  // namespace qv::monitor
