/*
 * Tests the per-source request budget. A table maps each method and path to a request class with
 * its limit and window. A sliding-window counter keyed by class and source reports whether to
 * admit, how long to wait and whether to log. The tests also cover how that wait is rounded into a
 * Retry-After value, the bound on stored keys with pruning of expired ones, and the wrapper that
 * answers an over-budget request with 429 before the route runs. All times come from a fake clock,
 * so each window edge can be hit to the millisecond.
 */
#include "api/request_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/security_headers.h"
#include "core/log.h"
#include "support/fake_clock.h"

namespace qv::api {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Each row pins the class, limit and window that agentRequestPolicy returns for one method and
// path. The last rows show that GET on an unlisted path counts as read, while a lowercase method
// or any other unlisted request counts as mutation.
TEST(RequestPolicyTest, ClassTable) {
  struct Case {
    const char* method;
    const char* path;
    const char* requestClass;
    int limit;
    int windowSec;
  } cases[] = {
      {"POST", "/mcp", "mcp", 120, 60},
      {"GET", "/caps", "configuration", 60, 60},
      {"PUT", "/watchdog", "configuration", 60, 60},
      {"GET", "/notifiers", "configuration", 60, 60},
      {"GET", "/jobs", "job-status", 600, 60},
      {"POST", "/jobs", "job-mutation", 20, 600},
      {"DELETE", "/jobs", "job-mutation", 20, 600},
      {"POST", "/keys", "key-enroll", 12, 300},
      {"GET", "/keys", "key-read", 120, 60},
      {"DELETE", "/keys", "key-read", 120, 60},
      {"POST", "/action", "action", 30, 60},
      {"GET", "/health", "health", 120, 60},
      {"HEAD", "/health", "health", 120, 60},
      {"POST", "/credential", "credential", 6, 600},
      {"GET", "/pair-proof", "pair-proof", 30, 300},
      {"GET", "/dependencies", "dependency-classifier", 30, 60},
      {"GET", "/metrics", "read", 300, 60},
      {"GET", "/health/", "read", 300, 60},  // exact paths only
      {"GET", "/unknown", "read", 300, 60},
      {"get", "/metrics", "mutation", 60, 60},  // methods compared as sent
      {"POST", "/peer-watchdog", "mutation", 60, 60},
      {"HEAD", "/logs", "mutation", 60, 60},
  };
  // The streamed method and path name the failing row, since every row runs inside this one test.
  for (const auto& c : cases) {
    auto p = agentRequestPolicy(c.method, c.path);
    EXPECT_EQ(p.requestClass, c.requestClass) << c.method << " " << c.path;
    EXPECT_EQ(p.limit, c.limit) << c.method << " " << c.path;
    EXPECT_EQ(p.window, seconds(c.windowSec)) << c.method << " " << c.path;
  }
}

TEST(RequestBudgetTest, SlidingWindowAndRetryAfter) {
  testing::FakeClock clock;
  AgentRequestBudget budget;
  auto t0 = clock.monotonic();
  // Six credential posts spread over two minutes, the 7th refused until the oldest leaves.
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(budget.check("credential", "a", 6, seconds(600), t0 + seconds(20 * i)).admit);
  // Six admits sit at 0, 20, 40, 60, 80 and 100 s in a 600 s window. At 200 s the entry from t0
  // leaves at 600 s, so the wait is 600 − 200 = 400 s.
  auto refused = budget.check("credential", "a", 6, seconds(600), t0 + seconds(200));
  EXPECT_FALSE(refused.admit);
  EXPECT_EQ(refused.wait, seconds(400)) << "time until the oldest of the six leaves the window";
  EXPECT_TRUE(budget.check("credential", "b", 6, seconds(600), t0 + seconds(200)).admit)
      << "own allowance per source";
  EXPECT_TRUE(budget.check("read", "a", 300, seconds(60), t0 + seconds(200)).admit)
      << "own allowance per class";
  // At 600 s plus 1 ms the t0 entry has left and five remain, so this request is admitted. That
  // shows the refusal at 200 s was not recorded. One millisecond later the entries from 20–100 s
  // plus this new one make six again.
  EXPECT_TRUE(
      budget.check("credential", "a", 6, seconds(600), t0 + seconds(600) + milliseconds(1)).admit);
  EXPECT_FALSE(
      budget.check("credential", "a", 6, seconds(600), t0 + seconds(600) + milliseconds(2)).admit);

  // Just before the oldest leaves, the caller is still told to wait at least a second.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(budget.check("x", "a", 2, seconds(60), t0).admit);
  // Two entries at t0 in a 60 s window, checked at 59.7 s. The oldest leaves in 300 ms, yet the
  // reported wait is raised to one second.
  auto late = budget.check("x", "a", 2, seconds(60), t0 + seconds(60) - milliseconds(300));
  EXPECT_FALSE(late.admit);
  EXPECT_EQ(late.wait, seconds(1));
}

// The header value is the wait rounded to the nearest second, with a floor of 1. So 1499 ms gives
// 1, 1500 ms gives 2, 29.6 s gives 30, and a zero wait still gives 1.
TEST(RequestBudgetTest, RetryAfterRounding) {
  struct Case {
    milliseconds wait;
    long long header;
  } cases[] = {{milliseconds(0), 1},    {milliseconds(400), 1},     {milliseconds(1499), 1},
               {milliseconds(1500), 2}, {milliseconds(29'600), 30}, {seconds(600), 600}};
  for (const auto& c : cases) EXPECT_EQ(retryAfterSeconds(c.wait), c.header) << c.wait.count();
}

// Each source spends its single allowance at t0, so every later step is refused; the table says
// which refusals ask to be logged.
TEST(RequestBudgetTest, OneLogPerKeyPerTenSeconds) {
  testing::FakeClock clock;
  AgentRequestBudget budget;
  auto t0 = clock.monotonic();
  ASSERT_TRUE(budget.check("action", "a", 1, seconds(60), t0).admit);
  ASSERT_TRUE(budget.check("action", "b", 1, seconds(60), t0).admit);
  struct Step {
    int atMs;
    const char* source;
    bool log;
  } steps[] = {{1, "a", true},      {2, "a", false},      {3, "b", true},     {9'000, "a", false},
               {10'001, "a", true}, {10'002, "b", false}, {10'003, "b", true}};
  for (const auto& s : steps) {
    auto d = budget.check("action", s.source, 1, seconds(60), t0 + milliseconds(s.atMs));
    EXPECT_FALSE(d.admit);
    EXPECT_EQ(d.log, s.log) << s.source << "@" << s.atMs;
  }
}

// 4095 read keys plus one credential key fill the store to 4096 keys, so a new key is refused.
// That refusal reports the whole 60 s window as its wait and is logged, while existing keys are
// still admitted.
TEST(RequestBudgetTest, KeyBoundAndPruning) {
  testing::FakeClock clock;
  AgentRequestBudget budget;
  auto t0 = clock.monotonic();
  for (int i = 0; i < 4095; ++i)
    ASSERT_TRUE(budget.check("read", std::to_string(i), 300, seconds(60), t0).admit);
  ASSERT_TRUE(budget.check("credential", "long", 6, seconds(600), t0).admit);
  ASSERT_EQ(budget.keyCount(), 4096u);

  auto full = budget.check("read", "new", 300, seconds(60), t0 + seconds(59));
  EXPECT_FALSE(full.admit);
  EXPECT_EQ(full.wait, seconds(60)) << "the whole window";
  EXPECT_TRUE(full.log);
  // One second after the logged overflow, another unknown key's refusal stays silent, so the
  // overflow line is itself limited to once per ten seconds.
  EXPECT_FALSE(budget.check("read", "new2", 300, seconds(60), t0 + seconds(60)).log)
      << "overflow line once per 10 s";
  EXPECT_TRUE(budget.check("read", "0", 300, seconds(60), t0 + seconds(59)).admit)
      << "known keys still served";

  // After their windows the short-window keys are dropped; the 600 s one stays.
  EXPECT_TRUE(budget.check("read", "new", 300, seconds(60), t0 + seconds(120)).admit);
  EXPECT_EQ(budget.keyCount(), 2u);
}

TEST(RequestBudgetWrapperTest, RefusalAnswerAndThrottleLine) {
  testing::FakeClock clock;
  AgentRequestBudget budget;
  CapturingLogSink log;
  auto wrapper = rateLimitAgentRequests(budget, clock);
  int reached = 0;
  Handler next = [&](HttpRequest&, HttpResponse& res) {
    ++reached;
    res.body = "ok";
  };
  auto send = [&](const char* method, const char* path, const char* address) {
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.remoteAddress = address;
    HttpResponse res;
    // Nesting the wrapper inside securityHeaders checks the refusal as a client would see it, with
    // the shared headers around it.
    securityHeaders(req, res, [&](HttpRequest& q, HttpResponse& r) { wrapper(q, r, next); });
    return res;
  };
  // key-enroll allows 12 requests per 300 s, so all twelve at the start pass and reach the route.
  for (int i = 0; i < 12; ++i) ASSERT_EQ(send("POST", "/keys", "127.0.0.5").status, 200) << i;
  clock.advance(seconds(100));
  auto res = send("POST", "/keys", "127.0.0.5");
  EXPECT_EQ(reached, 12) << "a refused request never reaches the route";
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, R"({"error":"request rate limit exceeded"})");
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  // All twelve entries date from the start and the refusal comes at 100 s, so the wait is 300 −
  // 100 = 200 s.
  EXPECT_EQ(res.header("Retry-After"), "200");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer");
  // This second refusal falls within ten seconds of the first, so the log still holds a single
  // line.
  send("POST", "/keys", "127.0.0.5");
  EXPECT_EQ(log.texts(), std::vector<std::string>{"qvwarden: throttled key-enroll for 127.0.0.5"});
  EXPECT_EQ(send("GET", "/keys", "127.0.0.5").status, 200) << "another class of the same source";
  EXPECT_EQ(send("POST", "/keys", "127.0.0.6").status, 200) << "another source";
  EXPECT_EQ(send("POST", "/keys", "").status, 200) << "an absent address counts as its own source";
}

}  // namespace
}  // namespace qv::api
