// The pure checks of an update: where it may come from, the version order and
// what a candidate's self-test must say.
#include <gtest/gtest.h>

#include <string>

#include "platform/system_info.h"
#include "support/process_runner.h"
#include "update/self_test_check.h"
#include "update/semantic_version.h"
#include "update/update_source.h"

namespace qv::update {
namespace {

// Three refusal messages separate the failures: host mismatch, route rule and not absolute HTTPS.
// The download host must equal either the peer's host or the control URL's host.
TEST(UpdateSourceTest, OnlyTheControllersBinaryRouteIsAccepted) {
  constexpr const char* kHostMismatch =
      "update download host must match the authenticated controller";
  constexpr const char* kRoute =
      "update URL must use the app's /agent/binary route without credentials or a fragment";
  constexpr const char* kHttps = "update URL must be an absolute HTTPS URL";
  // The rows show that scheme and host compare without regard to case or a trailing dot, and a
  // query is allowed. An IPv4-mapped IPv6 address matches the plain IPv4 peer in either direction.
  // A percent-encoded host is not decoded, so it mismatches. Credentials, a fragment, a trailing
  // slash or another path break the route rule. Plain http, a relative URL, an empty host or a
  // space fail the HTTPS rule.
  struct Case {
    const char* url;
    const char* peer;
    const char* control;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"https://10.0.0.5:8443/agent/binary", "10.0.0.5:51000", "", ""},
      {"HTTPS://Ctl.Example.:8443/agent/binary?v=1.30.0", "ctl.example:51000", "", ""},
      {"https://[::ffff:10.0.0.5]/agent/binary", "10.0.0.5:51000", "", ""},
      {"https://10.0.0.5/agent/binary", "[::ffff:10.0.0.5]:51000", "", ""},
      {"https://[fd00::1]/agent/binary", "[fd00::1]", "", ""},
      {"https://ctl.example/agent/binary", "10.9.9.9:1", "https://CTL.example:9443/api", ""},
      {"https://ctl.example/agent/binary", "", "", kHostMismatch},
      {"https://other.example/agent/binary", "10.0.0.5:51000", "https://ctl.example",
       kHostMismatch},
      {"https://10.0.0.6/agent/binary", "10.0.0.5:51000", "", kHostMismatch},
      {"https://%31%30.0.0.5/agent/binary", "10.0.0.5:51000", "", kHostMismatch},
      {"https://user:pw@10.0.0.5/agent/binary", "10.0.0.5:51000", "", kRoute},
      {"https://10.0.0.5/agent/binary#frag", "10.0.0.5:51000", "", kRoute},
      {"https://10.0.0.5/agent/binary/", "10.0.0.5:51000", "", kRoute},
      {"https://10.0.0.5/agent/other", "10.0.0.5:51000", "", kRoute},
      {"http://10.0.0.5/agent/binary", "10.0.0.5:51000", "", kHttps},
      {"/agent/binary", "10.0.0.5:51000", "", kHttps},
      {"https:///agent/binary", "10.0.0.5:51000", "", kHttps},
      {"https://10.0.0.5 /agent/binary", "10.0.0.5:51000", "", kHttps},
  };
  for (const auto& c : cases) {
    auto got = validateUpdateSource(c.url, c.peer, c.control);
    // An empty refusal means the row must be accepted; the error is printed only when it was not.
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(got.has_value()) << c.url << ": " << (got ? "" : got.error().message);
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
      EXPECT_EQ(got.error().message, c.refusal) << c.url;
    }
  }
}

// Hosts match after trimming spaces, ignoring case and a trailing dot, or as parsed addresses, so
// mapped and expanded IPv6 forms match. Two empty hosts, or a lone dot against an empty one, never
// match.
TEST(UpdateSourceTest, HostsCompareAsTextOrAsAddresses) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Ctl.Example.", " ctl.example ", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"", "", false},
      {".", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(updateHostsEqual(c.a, c.b), c.equal) << c.a << " " << c.b;
  // remoteHost drops the port and the IPv6 brackets from a peer string, and it also accepts a
  // bracketed address with no port.
  EXPECT_EQ(remoteHost("[::1]:443"), "::1");
  EXPECT_EQ(remoteHost("[::1]"), "::1");
  EXPECT_EQ(remoteHost("10.0.0.5:51000"), "10.0.0.5");
}

// Parts compare numerically from left to right: 1.9.9 < 1.29.0 because 9 < 29. Leading zeros and
// very long parts compare by value, so 000…009 < 10. A missing part makes 1.2 neither less nor
// more than 1.2.0, yet 1.2 < 1.2.1. The rows with a suffix or letters are never less.
TEST(SemanticVersionTest, OrderIsNumericPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"1.9.9", "1.29.0", true},
      {"1.29.0", "1.9.9", false},
      {"1.29.0", "1.29.0", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2", "1.2.1", true},
      {"1.30.0-rc1", "1.30.0", false},
      {"0-rc1", "0", false},
      {"rc.1", "0.1", false},
      {"1.29.0", "1.100000000000000000000000000000.0", true},
      {"1.100000000000000000000000000001", "1.100000000000000000000000000000", false},
      {"1.000000000000000000000000000009", "1.10", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(semanticVersionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// The check accepts one schema-1 record with ok true for the running os and arch whose version is
// not older, with whitespace around it allowed. An equal version, 1.29.0, passes.
TEST(SelfTestCheckTest, TheRecordMustBeHealthyForThisBuildAndNotOlder) {
  const std::string arch(platform::archName());
  const SelfTestExpectation running{"1.29.0", "linux", arch};
  // Builds one record line with an extra toolchain member that the check must tolerate.
  auto record = [&](const std::string& version, const std::string& os, const std::string& a) {
    return R"({"arch":")" + a + R"(","ok":true,"os":")" + os +
           R"(","schema":1,"toolchain":"GNU 12.2.0","version":")" + version + "\"}\n";
  };
  // All malformed outputs share this message: trailing text, a second object, a number or empty
  // string as version, schema 2, a false or non-boolean ok, an array, or nothing. Only a wrong
  // platform or a downgrade get their own messages.
  constexpr const char* kInvalid =
      "candidate returned an invalid self-test result — current binary kept";
  struct Case {
    std::string output;
    std::string refusal;
  } cases[] = {
      {record("1.30.0", "linux", arch), ""},
      {record("1.29.0", "linux", arch), ""},
      {"  " + record("1.30.0", "linux", arch) + " \n\n", ""},
      {record("1.30.0", "linux", arch) + "more\n", kInvalid},
      {record("1.30.0", "linux", arch) + "{}", kInvalid},
      {R"({"arch":")" + arch + R"(","ok":true,"os":"linux","schema":1,"version":130})", kInvalid},
      {R"({"arch":")" + arch + R"(","ok":true,"os":"linux","schema":2,"version":"1.30.0"})",
       kInvalid},
      {R"({"arch":")" + arch + R"(","ok":false,"os":"linux","schema":1,"version":"1.30.0"})",
       kInvalid},
      {R"({"arch":")" + arch + R"(","ok":true,"os":"linux","schema":1,"version":""})", kInvalid},
      {R"({"arch":")" + arch + R"(","ok":"yes","os":"linux","schema":1,"version":"1.30.0"})",
       kInvalid},
      {"[1]", kInvalid},
      {"", kInvalid},
      {record("1.30.0", "windows", "386"), "candidate is for windows/386, not linux/" + arch},
      {record("1.9.9", "linux", arch),
       "candidate would downgrade qvwarden from 1.29.0 to 1.9.9 — refusing"},
  };
  for (const auto& c : cases) {
    auto got = validateSelfTestOutput(c.output, running);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got.has_value()) << c.output << (got ? "" : got.error().message);
    } else {
      ASSERT_FALSE(got.has_value()) << c.output;
      EXPECT_EQ(got.error().message, c.refusal) << c.output;
    }
  }
}

// What the built agent itself prints passes the check it will apply to the
// next release (its sixth key included).
TEST(SelfTestCheckTest, TheBuiltAgentsOwnSelfTestIsAccepted) {
  // The expectation is 1.0.0, so any real release passes the downgrade rule. The agent itself
  // reports 1.29.0 for linux.
  auto got = inspectCandidateBinary(QV_AGENT_BINARY,
                                    {"1.0.0", "linux", std::string(platform::archName())});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->version, "1.29.0");
  EXPECT_EQ(got->os, "linux");
}

}  // namespace
}  // namespace qv::update
