/*
 * Drives handleQueues with hand-built /queues requests. Method, port and scope problems get
 * plain-text errors before any tool runs. Valid requests return the JSON health record with the
 * normalized provider, display name and endpoint label. The search path is an empty temp dir, so
 * every rabbitmqctl probe fails, which these tests only use for the record's shape.
 */
#include "queues/queue_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_clock.h"
#include "support/fakes/fake_runner.h"
#include "support/temp_dir.h"

namespace qv::queues {
namespace {

// rawQuery and target carry the same query, and a fresh response is filled on each call.
api::HttpResponse call(QueueProber& prober, const std::string& method, const std::string& query) {
  api::HttpRequest req;
  req.method = method;
  req.path = "/queues";
  req.rawQuery = query;
  req.target = "/queues?" + query;
  api::HttpResponse res;
  handleQueues(prober, req, res);
  return res;
}

// Only GET passes, not even HEAD. The port must be all digits within 1..65535. The scope must be
// at most 1,024 bytes and must contain no NUL once percent-decoded.
TEST(QueueRoute, RefusesBadRequestsBeforeAnyProbe) {
  testing::FakeRunner runner;
  testing::FakeClock clock;
  testing::TempDir dir;
  QueueProber prober(runner, clock, {.searchPath = dir.path()});
  struct Case {
    std::string method, query;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "provider=redis-streams&port=6379", 405, "GET only\n"},
      {"HEAD", "provider=redis-streams&port=6379", 405, "GET only\n"},
      {"GET", "provider=redis-streams", 400, "invalid local service port\n"},
      {"GET", "provider=redis-streams&port=", 400, "invalid local service port\n"},
      {"GET", "provider=redis-streams&port=0", 400, "invalid local service port\n"},
      {"GET", "provider=redis-streams&port=65536", 400, "invalid local service port\n"},
      {"GET", "provider=redis-streams&port=80x", 400, "invalid local service port\n"},
      {"GET", "provider=redis-streams&port=6379&scope=" + std::string(1025, 'a'), 400, "invalid scope\n"},
      {"GET", "provider=redis-streams&port=6379&scope=a%00b", 400, "invalid scope\n"},
  };
  for (const auto& c : cases) {
    auto res = call(prober, c.method, c.query);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.query.substr(0, 60);
    EXPECT_EQ(res.body, c.body) << c.query.substr(0, 60);
  }
  // Every rejected request ended before the prober ran a tool.
  EXPECT_TRUE(runner.calls().empty());
}

// The provider is trimmed and lowercased after decoding. The name is trimmed and kept when 1 to
// 120 characters long; a blank or 121-character name falls back to the provider. The endpoint
// label is "this server:" plus the port.
TEST(QueueRoute, AnswersTheRecordWithTheEndpointLabel) {
  testing::FakeRunner runner;
  testing::FakeClock clock;
  testing::TempDir dir;
  QueueProber prober(runner, clock, {.searchPath = dir.path()});
  struct Case {
    std::string query;
    std::string provider, name;
  } cases[] = {
      {"provider=%20RabbitMQ%20&port=5672&name=%20%20", "rabbitmq", "rabbitmq"},
      {"provider=rabbitmq&port=5672&name=%20Main%20queue%20", "rabbitmq", "Main queue"},
      {"provider=rabbitmq&port=5672&name=" + std::string(120, 'n'), "rabbitmq", std::string(120, 'n')},
      {"provider=rabbitmq&port=5672&name=" + std::string(121, 'n'), "rabbitmq", "rabbitmq"},
  };
  for (const auto& c : cases) {
    auto res = call(prober, "GET", c.query);
    ASSERT_EQ(res.status, 200);
    auto body = parseJson(res.body);
    ASSERT_TRUE(body.has_value()) << res.body;
    EXPECT_EQ((*body)["provider"], c.provider);
    EXPECT_EQ((*body)["name"], c.name);
    EXPECT_EQ((*body)["endpointLabel"], "this server:5672");
    EXPECT_EQ((*body)["level"], "critical");  // no rabbitmqctl in the search path
    EXPECT_EQ((*body)["error"], "rabbitmqctl is not installed on this server");
  }
  // A scope of exactly 1,024 bytes after trimming is taken.
  auto res = call(prober, "GET", "provider=redis-streams&port=6379&scope=%20" + std::string(1024, 'a') + "%20");
  EXPECT_EQ(res.status, 200);
}

}  // namespace
}  // namespace qv::queues
