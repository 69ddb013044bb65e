// The per-endpoint serving loop: throttled retry notices, the recovery line,
// the restart after a listener stops, and the end at shutdown.
#include "app/tls_serving.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/fake_clock.h"

namespace qv {
namespace {

// Scripted listen and serve outcomes; the last listen outcome repeats.
class ScriptedServer : public api::EndpointServer {
 public:
  // Listen outcomes are used in order, but the last one is never removed, so a final failure
  // repeats on every later attempt.
  std::deque<Result<uint64_t>> listens;
  // Serve outcomes are popped one per call; each test queues one per successful listen.
  std::deque<Status> serves;
  std::string addr = "127.0.0.1:8799";
  // Counts listen attempts so the readiness callback can record how many had happened when it
  // fired.
  int listenCalls = 0;

  const std::string& address() const override { return addr; }
  Result<uint64_t> listen(const std::string&) override {
    ++listenCalls;
    Result<uint64_t> next = listens.front();
    if (listens.size() > 1) listens.pop_front();
    return next;
  }
  Status serve(uint64_t) override {
    Status next = serves.front();
    serves.pop_front();
    return next;
  }
};

// This error text appears verbatim inside the retry notice built by cantListen.
Result<uint64_t> bindFails() {
  return std::unexpected(Error("listen tcp 10.9.9.9:8799: bind: Cannot assign requested address"));
}
// Every script ends with this closed error, which serveTLSOn returns instead of retrying.
Status closed() {
  return fail(ErrorKind::kClosed, std::string(api::kServerClosed));
}

std::string cantListen() {
  return "qvwarden: can't listen on 10.9.9.9:8799 yet (listen tcp 10.9.9.9:8799: bind: Cannot "
         "assign requested "
         "address); retrying\n";
}

// A notice goes out on the 1st failure and on every 20th after it (21st, 41st). Each failure costs
// one 15 s sleep, so 41 failures sleep 615 s. The recovery line appears only if at least one
// failure came before the bind.
TEST(ServeTLSOn, NoticesAreThrottledAndRecoveryIsAnnounced) {
  struct Case {
    std::string what;
    int failuresBefore;  // listen failures before it binds
    int notices;         // retry notices expected
  };
  const std::vector<Case> cases = {
      {"binds at once", 0, 0},
      {"one failure", 1, 1},
      {"twenty failures: only the 1st", 20, 1},
      {"21 failures: the 1st and 21st", 21, 2},
      {"41 failures: 1st, 21st, 41st", 41, 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ScriptedServer server;
    for (int i = 0; i < tc.failuresBefore; ++i) server.listens.push_back(bindFails());
    server.listens.push_back(7);
    server.serves.push_back(closed());
    testing::FakeClock clock;
    std::vector<std::string> lines;
    Status st = serveTLSOn(server, "10.9.9.9:8799", clock,
                           [&](std::string_view l) { lines.emplace_back(l); }, {});
    ASSERT_FALSE(st);
    EXPECT_TRUE(api::isServerClosed(st.error()));
    std::vector<std::string> expected(static_cast<size_t>(tc.notices), cantListen());
    if (tc.failuresBefore > 0) expected.push_back("qvwarden: now listening on 10.9.9.9:8799\n");
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(clock.slept(), std::chrono::seconds(15) * tc.failuresBefore);
  }
}

TEST(ServeTLSOn, StoppedListenerIsReopenedWithTheCountReset) {
  ScriptedServer server;
  // The script runs two failures, a bind, a serve that fails with an accept error, one failure, a
  // bind, then the closed error.
  server.listens = {bindFails(), bindFails(), 1, bindFails(), 2};
  server.serves = {std::unexpected(Error("accept tcp: Too many open files")), closed()};
  testing::FakeClock clock;
  std::vector<std::string> lines;
  Status st = serveTLSOn(server, "10.9.9.9:8799", clock,
                         [&](std::string_view l) { lines.emplace_back(l); }, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(api::isServerClosed(st.error()));
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          cantListen(),
          "qvwarden: now listening on 10.9.9.9:8799\n",
          "qvwarden: listener 10.9.9.9:8799 stopped (accept tcp: Too many open files); retrying\n",
          cantListen(),  // the count starts again after a stop
          "qvwarden: now listening on 10.9.9.9:8799\n",
      }));
  // Three listen failures plus the retry after the stopped listener give four 15 s sleeps.
  EXPECT_EQ(clock.slept(), std::chrono::seconds(15) * 4);
}

TEST(ServeTLSOn, ShutdownEndsTheRetryLoop) {
  ScriptedServer server;
  // Only one failure is queued and it repeats, so without the stop already requested this loop
  // would keep retrying.
  server.listens = {bindFails()};
  testing::FakeClock clock;
  std::stop_source stop;
  stop.request_stop();
  Status st = serveTLSOn(
      server, "10.9.9.9:8799", clock, [](std::string_view) {}, stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_TRUE(api::isServerClosed(st.error()));
}

// Readiness waits on this: it comes once, right after the first attempt,
// whether that bound or went to the retry.
TEST(ServeTLSOn, FirstAttemptIsReportedOnceAfterTheFirstListen) {
  struct Case {
    std::string what;
    int failuresBefore;
  };
  // Both cases expect one report made when listenCalls was 1, even when three more listens follow.
  for (const auto& tc : std::vector<Case>{{"binds at once", 0}, {"three failures", 3}}) {
    SCOPED_TRACE(tc.what);
    ScriptedServer server;
    for (int i = 0; i < tc.failuresBefore; ++i) server.listens.push_back(bindFails());
    server.listens.push_back(7);
    server.serves.push_back(closed());
    testing::FakeClock clock;
    std::vector<int> listensAtReport;
    // The trailing callback is the first-attempt report that readiness waits on.
    Status st = serveTLSOn(
        server, "10.9.9.9:8799", clock, [](std::string_view) {}, {},
        [&] { listensAtReport.push_back(server.listenCalls); });
    ASSERT_FALSE(st);
    EXPECT_EQ(listensAtReport, std::vector<int>{1});
  }
}

}  // namespace
}  // namespace qv
