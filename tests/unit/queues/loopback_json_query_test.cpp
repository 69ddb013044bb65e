/*
 * Runs loopbackJSONQuery against a local FixtureServer. It checks the request sent, meaning the
 * method, a target whose query keys are sorted and the absence of an Authorization header. It also
 * checks the returned error string, which is empty on success, and how oversized, redirecting,
 * failing, malformed and proxied answers are handled. Each test starts its own server, so request
 * logs never carry across tests.
 */
#include "queues/loopback_json_query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/fixture_server.h"
#include "support/free_port.h"

namespace qv::queues {
namespace {

TEST(LoopbackJsonQuery, DecodesTheAnswerAndSendsTheQueryInKeyOrder) {
  testing::FixtureServer admin;
  admin.serveJson("/jsz", R"({"streams": 2})");
  Json target;
  // The keys are passed as streams and then limit, but the expected target lists limit first, so
  // the query follows key order rather than argument order.
  EXPECT_EQ(loopbackJSONQuery(admin.port(), "/jsz", {{"streams", "true"}, {"limit", "200"}}, target), "");
  EXPECT_EQ(target["streams"], 2);
  ASSERT_EQ(admin.requests().size(), 1u);
  EXPECT_EQ(admin.requests()[0].method, "GET");
  EXPECT_EQ(admin.requests()[0].target, "/jsz?limit=200&streams=true");
  EXPECT_FALSE(admin.requests()[0].header("Authorization").has_value());
}

TEST(LoopbackJsonQuery, RefusesWhatIsNoPlainJsonAnswer) {
  testing::FixtureServer admin;
  // A body of exactly kLoopbackBodyLimit bytes is refused while one byte shorter decodes, so the
  // limit is exclusive. The leading digit with trailing spaces keeps each body valid JSON for the
  // number.
  std::string big(kLoopbackBodyLimit, ' ');
  big.front() = '1';
  admin.serve("/big", {200, {}, big});
  std::string justFits(kLoopbackBodyLimit - 1, ' ');
  justFits.front() = '7';
  admin.serve("/fits", {200, {}, justFits});
  admin.serve("/moved", {302, {{"Location", "/fits"}}, ""});
  admin.serve("/broken", {200, {}, "{\"a\":"});
  admin.serve("/down", {503, {}, "{}"});
  struct Case {
    const char* path;
    const char* error;  // nullptr: decoded
  } cases[] = {
      {"/big", "response too large"}, {"/fits", nullptr},  {"/moved", "HTTP 302"},
      {"/down", "HTTP 503"},          {"/missing", "HTTP 404"},
  };
  for (const auto& c : cases) {
    Json target;
    std::string error = loopbackJSONQuery(admin.port(), c.path, {}, target);
    if (c.error) {
      EXPECT_EQ(error, c.error) << c.path;
    } else {
      EXPECT_EQ(error, "") << c.path;
      EXPECT_EQ(target, 7);
    }
  }
  // One request a case: the 302's Location was not followed.
  std::vector<std::string> want = {"/big", "/fits", "/moved", "/down", "/missing"};
  EXPECT_EQ(admin.targets(), want);
  Json target;
  // Malformed JSON only has to produce some error; its text is not pinned. This request comes
  // after targets() was read, so it is not in want.
  EXPECT_NE(loopbackJSONQuery(admin.port(), "/broken", {}, target), "");
}

TEST(LoopbackJsonQuery, IgnoresProxySettings) {
  testing::FixtureServer admin;
  admin.serveJson("/healthz", R"({"status":"ok"})");
  int deadPort = testing::freePort();
  std::string proxy = "http://127.0.0.1:" + std::to_string(deadPort);
  // Both spellings point at a port nothing listens on, so using any proxy would fail the query.
  // They are cleared before the assertions so a failed expectation cannot leave them set.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, proxy.c_str(), 1);
  }
  Json target;
  std::string error = loopbackJSONQuery(admin.port(), "/healthz", {}, target);
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  EXPECT_EQ(error, "");
  EXPECT_EQ(target["status"], "ok");
}

TEST(LoopbackJsonQuery, ReportsTheTransportError) {
  Json target;
  EXPECT_NE(loopbackJSONQuery(testing::freePort(), "/healthz", {}, target), "");
  // Port 0 gets a fixed message, while a free but unbound port yields a transport error whose text
  // varies.
  EXPECT_EQ(loopbackJSONQuery(0, "/healthz", {}, target), "invalid local service port");
}

}  // namespace
}  // namespace qv::queues
