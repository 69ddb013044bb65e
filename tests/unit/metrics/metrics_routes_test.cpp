/*
 * Checks that both metrics routes refuse an unsigned GET and answer a signed one from an observer
 * key with JSON. A KeyStore in a temp directory registers the observer's public key. Each request
 * is signed with the FakeClock time and a fresh nonce, then passed through the route's auth
 * wrapper to its handler. The /services body is compared in full; the /metrics body only by name
 * and schema.
 */
#include "metrics/metrics_routes.h"

#include <gtest/gtest.h>

#include "api/request_signing.h"
#include "core/time_text.h"
#include "support/fake_clock.h"
#include "support/fakes/fake_runner.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"
#include "unit/metrics/fixture_services.h"

namespace qv {
namespace {

TEST(MetricsRoutesTest, SignedReadersGetFreshAnswersOthersAreRefused) {
  qv::testing::FakeClock clock;
  qv::testing::TempDir dir;
  qv::testing::RecordingAuditSink audit;
  api::KeyStore keys(dir.file("keys.json"), clock, audit);
  ASSERT_TRUE(keys.load());
  api::BearerCredential bearer(dir.path(),
                               std::string("bootstrap-credential-") + std::string(20, 'z'), audit);
  // The key is derived from a fixed seed, so the signatures can be repeated.
  auto observer = *api::SigningKey::fromSeed(std::string(32, '\2'));
  ASSERT_TRUE(keys.addRole(api::base64Encode(observer.publicKey()), "o", "observer"));

  testing::FakeRunner runner;
  MetricsEnvironment env;
  env.name = "web1";
  env.procRoot = dir.file("proc");
  env.mountTable = dir.file("none");
  env.searchPath = dir.path();
  env.probeT3 = false;
  env.mysqlCandidates = std::vector<std::string>{};
  testing::FixtureServices services({{"nginx", true}});
  auto manager = services.manager();
  MetricsCollector collector(runner, clock, *manager, env, {});
  auto routes = metricsRoutes(collector, api::AuthServices{keys, bearer, clock});
  ASSERT_EQ(routes.size(), 2u);

  int nonce = 0;
  for (auto& route : routes) {
    auto call = [&](bool signedCall) {
      api::HttpRequest req;
      req.method = "GET";
      req.target = req.path = route.path;
      if (signedCall) {
        // The shared counter gives every signed call its own nonce across both routes.
        auto h = api::signRequest(observer, req.method, req.target, "", unixSeconds(clock.now()),
                                  "nonce-" + std::to_string(1000 + ++nonce));
        req.headers = {{"X-Qv-Key", h->keyID},
                       {"X-Qv-Timestamp", h->timestamp},
                       {"X-Qv-Nonce", h->nonce},
                       {"X-Qv-Sign", h->signature}};
      }
      api::HttpResponse res;
      // auth checks the request headers before it calls the handler, which fills res.
      route.auth(req, res, route.handler);
      return res;
    };
    auto refused = call(false);
    EXPECT_NE(refused.status, 200) << route.path;
    auto ok = call(true);
    ASSERT_EQ(ok.status, 200) << route.path << ": " << ok.body;
    EXPECT_EQ(ok.header("Content-Type"), "application/json");
    auto j = parseJson(ok.body);
    ASSERT_TRUE(j) << ok.body;
    if (route.path == "/services") {
      EXPECT_EQ(
          encodeJson(*j),
          R"({"schema":1,"services":[{"name":"nginx","running":true,"managed":true}],)"
          R"("firewall":{"ufwActive":null},"ips":{"fail2banRunning":false,"bansLastHour":0}})");
    } else {
      EXPECT_EQ(route.path, "/metrics");
      EXPECT_EQ((*j)["name"], "web1");
      EXPECT_EQ((*j)["schema"], 1);
    }
  }
}

}  // namespace
}  // namespace qv
