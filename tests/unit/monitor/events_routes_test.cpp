/*
 * Tests the /events route. EventsRouteFixture gives an observer signing key its role, builds the
 * route over its public EventStore, and calls the route through its auth wrapper. Each call is
 * signed with the fake clock's time and a fresh nonce. The tests check that unsigned calls are
 * refused, that any signed method gets the recent list as JSON, and that reads stay within the
 * limit while several threads append.
 */
#include "monitor/events_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/request_signing.h"
#include "core/time_text.h"
#include "support/fake_clock.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"

namespace qv::monitor {
namespace {

class EventsRouteFixture {
 public:
  // The initialisers use clock_, dir_ and audit_, which are declared before keys_ and bearer_, so
  // they are built first.
  EventsRouteFixture()
      : keys_(dir_.file("keys.json"), clock_, audit_),
        bearer_(dir_.path(), std::string("bootstrap-credential-") + std::string(20, 'z'), audit_),
        observer_(*api::SigningKey::fromSeed(std::string(32, '\2'))) {
    EXPECT_TRUE(keys_.load());
    EXPECT_TRUE(keys_.addRole(api::base64Encode(observer_.publicKey()), "o", "observer"));
    auto routes = eventRoutes(store, api::AuthServices{keys_, bearer_, clock_});
    EXPECT_EQ(routes.size(), 1u);
    route_ = routes.at(0);
  }

  const std::string& path() const { return route_.path; }

  api::HttpResponse call(std::string method, bool signedCall) {
    api::HttpRequest req;
    req.method = std::move(method);
    req.target = req.path = route_.path;
    if (signedCall) {
      // The nonce counter makes each call's nonce distinct, starting at "nonce-1001".
      auto h = api::signRequest(observer_, req.method, req.target, "", unixSeconds(clock_.now()),
                                "nonce-" + std::to_string(1000 + ++nonce_));
      req.headers = {{"X-Qv-Key", h->keyID},
                     {"X-Qv-Timestamp", h->timestamp},
                     {"X-Qv-Nonce", h->nonce},
                     {"X-Qv-Sign", h->signature}};
    }
    api::HttpResponse res;
    route_.auth(req, res, route_.handler);
    return res;
  }

  EventStore store;

 private:
  qv::testing::FakeClock clock_;
  qv::testing::TempDir dir_;
  qv::testing::RecordingAuditSink audit_;
  api::KeyStore keys_;
  api::BearerCredential bearer_;
  api::SigningKey observer_;
  api::Route route_;
  std::atomic<int> nonce_{0};
};

TEST(EventsRouteTest, RecentListForSignedReadersWhateverTheMethod) {
  EventsRouteFixture f;
  EXPECT_EQ(f.path(), "/events");
  EXPECT_NE(f.call("GET", false).status, 200);

  auto empty = f.call("GET", true);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.header("Content-Type"), "application/json");
  EXPECT_EQ(empty.body, "{\"schema\":1,\"events\":[]}\n");

  // Positional fields: schema 1, id, ts, kind, severity, detail, value and cleared, in that order,
  // matching the JSON below.
  Event e{1,
          "a:ufw_inactive:UFW_firewall_is_inactive",
          "2025-12-15T12:00:00Z",
          "ufw_inactive",
          "warning",
          "UFW firewall is inactive",
          0.5,
          true};
  f.store.append(e);
  const std::string want =
      R"({"schema":1,"events":[{"schema":1,"id":"a:ufw_inactive:UFW_firewall_is_inactive",)"
      R"("ts":"2025-12-15T12:00:00Z","kind":"ufw_inactive","severity":"warning",)"
      R"("detail":"UFW firewall is inactive","value":0.5,"cleared":true}]})"
      "\n";
  // Unlike /prochistory, this route returns the list for GET, POST and DELETE alike.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto res = f.call(method, true);
    ASSERT_EQ(res.status, 200) << method << ": " << res.body;
    EXPECT_EQ(res.body, want) << method;
  }
}

TEST(EventsRouteConcurrentTest, AppendsFromSeveralThreadsWhileTheRouteCopies) {
  EventsRouteFixture f;
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Each writer appends 100 events with ids "t<thread>-<i>"; the 4 writers give 400 in total.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Event e;
        e.id = "t" + std::to_string(t) + "-" + std::to_string(i);
        f.store.append(std::vector<Event>{e});
      }
    });
  }
  std::thread reader([&] {
    // Every copy served while appends are running must respect the recent limit.
    while (!done) {
      auto res = f.call("GET", true);
      EXPECT_EQ(res.status, 200);
      auto j = parseJson(res.body);
      ASSERT_TRUE(j);
      EXPECT_LE((*j)["events"].size(), EventStore::kRecentLimit);
    }
  });
  for (auto& w : writers) w.join();
  // done is set only after every writer has joined, so the reader keeps reading through all the
  // appends.
  done = true;
  reader.join();
  // 400 appends exceed kRecentLimit, so recent ends full, while pending, which holds 500, keeps
  // all 400.
  EXPECT_EQ(f.store.recent().size(), EventStore::kRecentLimit);
  EXPECT_EQ(f.store.pendingForPush().events.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace qv::monitor
