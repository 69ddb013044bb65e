/*
 * Tests the exporter's listen-address parsing, scrape deadline, mapping of agent failures to fixed
 * reasons, request routing and command-line options. The ExporterRequests fixture builds a Prober
 * with one target, web-1, on a loopback port where nothing listens, so a probe fails as
 * unreachable. answerRequest is called directly with a method, a request target and an optional
 * scrape-timeout value, and returns a Reply with status, content type and body.
 */
#include "exporter/exporter_server.h"

#include <gtest/gtest.h>

#include "exporter/exporter_main.h"
#include "support/free_port.h"

namespace qv::exporter {
namespace {

using namespace std::chrono_literals;

TEST(ExporterServerTest, ListenAddresses) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9858", "127.0.0.1", 9858}, {"[::1]:9858", "::1", 9858},
      {"localhost:1", "127.0.0.1", 1},       {"0.0.0.0:9858", "0.0.0.0", 9858},
      {"[::]:9858", "::", 9858},             {":9858", nullptr, 0},
      {"127.0.0.1", nullptr, 0},             {"127.0.0.1:99999", nullptr, 0},
      {"example.org:9858", nullptr, 0},      {"[::1]9858", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto a = parseListenAddress(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text << ": " << a.error().message;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
  // The refusal for a missing host names both explicit wildcard forms.
  EXPECT_NE(parseListenAddress(":9858").error().message.find("0.0.0.0:PORT or [::]:PORT"), std::string::npos);
}

TEST(ExporterServerTest, DeadlineFollowsTheScrapeTimeoutHeader) {
  // The deadline is the scrape-timeout header in seconds minus 250 ms, so 3 gives 2750 ms and 0.5
  // gives 250 ms; with no header it is 9750 ms.
  EXPECT_EQ(fetchDeadline(std::nullopt), 9750ms);
  EXPECT_EQ(fetchDeadline("3"), 2750ms);
  EXPECT_EQ(fetchDeadline("0.5"), 250ms);
  // A huge value is capped at kMaxScrapeTimeout before the margin is taken off.
  EXPECT_EQ(fetchDeadline("1e9"), kMaxScrapeTimeout - kDeadlineMargin);
  // Empty, negative, non-numeric, unit-suffixed, NaN and infinite values all fall back to the
  // no-header deadline.
  for (const char* bad : {"", "-1", "abc", "3s", "nan", "inf"}) EXPECT_EQ(fetchDeadline(bad), 9750ms) << bad;
}

TEST(ExporterServerTest, StatusesAndErrorsMapToTheFixedReasons) {
  // Success maps to no failure; 401, 403 and 429 have their own reasons, and 500 falls into the
  // generic HTTP status reason.
  EXPECT_EQ(failureOfStatus(200), std::nullopt);
  EXPECT_EQ(failureOfStatus(401), FetchFailure::kUnauthorized);
  EXPECT_EQ(failureOfStatus(403), FetchFailure::kForbidden);
  EXPECT_EQ(failureOfStatus(429), FetchFailure::kRateLimited);
  EXPECT_EQ(failureOfStatus(500), FetchFailure::kHttpStatus);
  // Error kinds map directly, except kUnavailable, which is split on its message text: an SSL
  // connect error becomes tls, a refused connection unreachable.
  EXPECT_EQ(failureOf(Error(ErrorKind::kRefused, "pin")), FetchFailure::kPinMismatch);
  EXPECT_EQ(failureOf(Error(ErrorKind::kTimedOut, "slow")), FetchFailure::kTimeout);
  EXPECT_EQ(failureOf(Error(ErrorKind::kTooLarge, "big")), FetchFailure::kBadAnswer);
  EXPECT_EQ(failureOf(Error(ErrorKind::kUnavailable, "cannot reach the agent: Connection refused")),
            FetchFailure::kUnreachable);
  EXPECT_EQ(failureOf(Error(ErrorKind::kUnavailable, "cannot reach the agent: SSL connect error")),
            FetchFailure::kTls);
}

class ExporterRequests : public ::testing::Test {
 protected:
  // A target on a loopback port nothing listens on.
  uint16_t closed = testing::freePort();
  // The target's name, web-1, is the only value /probe accepts as target.
  Prober prober{{Target{"web-1", "https://127.0.0.1:" + std::to_string(closed), std::string(64, 'a')}},
                *api::SigningKey::generate()};
};

TEST_F(ExporterRequests, RoutesAndRefusals) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  };
  // The probe target must be a configured name; a URL, a missing or repeated target, a method
  // other than GET and an unknown path are each refused with a plain message.
  const Case cases[] = {
      {"GET", "/probe?target=other", 400, "unknown target\n"},
      {"GET", "/probe?target=http://127.0.0.1:9/", 400, "unknown target\n"},
      {"GET", "/probe", 400, "missing target\n"},
      {"GET", "/probe?target=web-1&target=web-1", 400, "target given more than once\n"},
      {"POST", "/probe?target=web-1", 405, "method not allowed\n"},
      {"GET", "/nothing", 404, "not found\n"},
  };
  for (const auto& c : cases) {
    Reply r = answerRequest(prober, c.method, c.target, std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // /metrics serves the exporter's own counters, starting at zero probes for each target.
  Reply self = answerRequest(prober, "GET", "/metrics", std::nullopt);
  EXPECT_EQ(self.status, 200u);
  EXPECT_EQ(self.contentType, kExpositionContentType);
  EXPECT_NE(self.body.find("qvwarden_exporter_probes_total{target=\"web-1\"} 0"), std::string::npos) << self.body;
  EXPECT_NE(self.body.find("qvwarden_exporter_build_info{version=\""), std::string::npos);
}

TEST_F(ExporterRequests, UnreachableAgentIsDownAndCounted) {
  // With a two-second scrape timeout the fetch fails, yet the answer is 200 with up 0, so the
  // scrape succeeds and reports the target as down.
  Reply r = answerRequest(prober, "GET", "/probe?target=web-1", "2");
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("qvwarden_up 0\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("qvwarden_fetch_error{reason=\"unreachable\"} 1\n"), std::string::npos) << r.body;
  // The failed probe raises both the per-target probe counter and the failure counter keyed by
  // reason and target.
  std::string self = prober.selfMetrics();
  EXPECT_NE(self.find("qvwarden_exporter_probes_total{target=\"web-1\"} 1"), std::string::npos) << self;
  EXPECT_NE(self.find("qvwarden_exporter_probe_failures_total{reason=\"unreachable\",target=\"web-1\"} 1"),
            std::string::npos)
      << self;
}

TEST(ExporterOptionsTest, FlagsInBothFormsAndRefusals) {
  ExporterOptions o;
  std::string error;
  // Flags may be written as --name=value or as --name followed by the value in the next argument.
  ASSERT_TRUE(parseExporterOptions({"--web.listen-address=127.0.0.1:1", "--config.file", "t", "--key=k"}, o, error));
  EXPECT_EQ(o.listen, "127.0.0.1:1");
  EXPECT_EQ(o.targetFile, "t");
  EXPECT_EQ(o.keyFile, "k");
  ExporterOptions defaults;
  // With no flags the listen address is loopback port 9858 and the key file lies under the user's
  // config directory.
  ASSERT_TRUE(parseExporterOptions({}, defaults, error));
  EXPECT_EQ(defaults.listen, "127.0.0.1:9858");
  EXPECT_TRUE(defaults.keyFile.ends_with("/.config/qvwarden-ctl/controller.key")) << defaults.keyFile;
  // An unknown flag, a flag missing its value and an empty value are each refused.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--nope"}, {"--key"}, {"--key="}}) {
    ExporterOptions x;
    EXPECT_FALSE(parseExporterOptions(bad, x, error)) << bad[0];
  }
}

}  // namespace
}  // namespace qv::exporter
