/*
 * Tests answerWatchdog, the /watchdog handler, and the route watchdogRoutes builds around it. A
 * POST decodes the body strictly, validates it, saves it through the WatchdogPolicyStore and
 * audits it; other methods only read. Either way the answer is the stored policy's JSON with a
 * lockupStatus member built by the LockupStatusSource for that policy. Refused POSTs must leave
 * the policy, generation, file and audit log unchanged, and the installed route must let only
 * signed controller requests reach the handler.
 */
#include "watchdog/watchdog_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "api/bearer_credential.h"
#include "api/key_store.h"
#include "api/request_signing.h"
#include "core/log.h"
#include "core/time_text.h"
#include "support/fake_clock.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/fakes/scripted_state_writer.h"
#include "support/temp_dir.h"

namespace qv::watchdog {

// Failures print the policy as JSON rather than its bytes.
inline void PrintTo(const Watchdog& policy, std::ostream* out) {
  *out << encodeJson(watchdogJson(policy));
}

namespace {

// The default LockupStatus prints its two booleans and an empty crashLoops; the final brace also
// closes the outer response object.
constexpr std::string_view kNoLockup =
    R"("lockupStatus":{"sshArmed":false,"networkArmed":false,"crashLoops":[]}})";

struct Fixture {
  CapturingLogSink log;
  testing::TempDir dir;
  testing::ScriptedStateWriter writer;
  StateHealth health;
  testing::RecordingAuditSink audit;
  WatchdogPolicyStore store{dir.path(), writer, health};
  std::vector<Watchdog> asked;  // the policies the lockup status was built for
  // Records each policy it is asked about and returns the default status, so tests can see which
  // policy a response was built for.
  LockupStatusSource lockup = [this](const Watchdog& p) {
    asked.push_back(p);
    return LockupStatus{};
  };

  // Each test starts from the empty configuration's disabled policy.
  Fixture() { store.load(Json()); }

  // Calls the handler directly, with no authentication, setting both target and path to /watchdog.
  api::HttpResponse request(const std::string& method, const std::string& body = "") {
    api::HttpRequest req;
    req.method = method;
    req.target = req.path = "/watchdog";
    req.body = body;
    api::HttpResponse res;
    answerWatchdog(store, lockup, audit, req, res);
    return res;
  }
  std::string stored() const { return testing::readWholeFile(dir.file("watchdog.json")); }
};

TEST(WatchdogRoutesTest, GetAnswersThePolicyAndItsLockupStatus) {
  Fixture f;
  auto res = f.request("GET");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  // The policy's JSON gains a lockupStatus member and a trailing line feed.
  EXPECT_EQ(res.body,
            R"({"schema":4,"enabled":false,"intervalSec":0,"minRebootSec":0,"watches":[],)" +
                std::string(kNoLockup) + "\n");
  EXPECT_EQ(f.asked, std::vector<Watchdog>{disabledWatchdog()});
}

TEST(WatchdogRoutesTest, PostReplacesThePolicy) {
  Fixture f;
  const uint64_t before = f.store.cycle().generation;
  // The request's schema 1 comes back as 4, and the space after the body is accepted.
  auto res = f.request(
      "POST",
      R"({"schema":1,"enabled":true,"intervalSec":0,"watches":[{"service":"nginx","check":"http","target":"http://127.0.0.1:8080/"},)"
      R"({"service":"redis"}]} )");
  const std::string want =
      R"({"schema":4,"enabled":true,"intervalSec":0,"minRebootSec":0,"watches":[)"
      R"({"service":"nginx","check":"http","target":"http://127.0.0.1:8080/","failures":0,"restartLimit":0,"rebootOnFail":false,"graceSec":0,"expectCode":0,"dbUser":"","tailErrorLog":false},)"
      R"({"service":"redis","check":"","target":"","failures":0,"restartLimit":0,"rebootOnFail":false,"graceSec":0,"expectCode":0,"dbUser":"","tailErrorLog":false}],)" +
      std::string(kNoLockup) + "\n";
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, want);
  EXPECT_EQ(f.store.cycle().generation, before + 1);
  EXPECT_EQ(f.stored(), encodeWatchdogFile(f.store.get()));
  // The audit detail sums up the enabled flag and the watch count.
  EXPECT_EQ(
      f.audit.records(),
      (std::vector<testing::AuditRecord>{{"watchdog_config", "", "enabled=true watches=2", true}}));
  // Every other method reads.
  EXPECT_EQ(f.request("DELETE").body, want);
  // The DELETE read added no audit record.
  EXPECT_EQ(f.audit.records().size(), 1u);

  // A null watches list posts an off policy with no watches, which is audited as well.
  ASSERT_EQ(f.request("POST", R"({"watches":null})").status, 200);
  EXPECT_EQ(f.audit.records().back(),
            (testing::AuditRecord{"watchdog_config", "", "enabled=false watches=0", true}));
}

TEST(WatchdogRoutesTest, RefusedPostsChangeNothing) {
  // Builds a body of n distinct tcp watches on ports from 1000 up.
  auto many = [](int n) {
    std::string list;
    for (int i = 0; i < n; ++i) {
      list += std::string(i ? "," : "") +
              R"({"service":"redis","check":"tcp","target":"127.0.0.1:)" +
              std::to_string(1000 + i) + R"("})";
    }
    return R"({"watches":[)" + list + "]}";
  };
  struct Row {
    std::string body;
    int status;
    std::string message;
    bool failWrite = false;
  };
  // Decode errors answer 400 bad json, and validation errors answer 400 with their own message;
  // the oversize credential passes both and, like a failing write, answers 500 at save.
  const Row rows[] = {
      {"", 400, "bad json"},
      {R"({"enabled":true,"unknown":1})", 400, "bad json"},
      {R"({"watches":[{"service":"nginx","Check":"tcp"}]})", 400, "bad json"},
      {R"({"enabled":true} {"enabled":true})", 400, "bad json"},
      {R"({"enabled":true}])", 400, "bad json"},
      {many(65), 400, "too many watches (maximum 64)"},
      {R"({"intervalSec":5})", 400, "watchdog interval must be between 10 and 3600 seconds"},
      {R"({"watches":[{"service":"nginx","check":"mysql"}]})", 400,
       "MySQL health checks may only recover the MySQL service"},
      {R"({"watches":[{"service":"nginx","check":"http","target":"http://127.0.0.1/","allowInsecureTLS":true}]})",
       400,
       "unverified HTTPS checks are not supported; use normal certificate trust or provide a "
       "SHA-256 "
       "certificate fingerprint"},
      {R"({"watches":[{"service":"nginx","dbAdminCredential":")" + std::string(1'200'000, 'c') +
           "\"}]}",
       500, "could not persist watchdog policy"},
      {R"({"enabled":true})", 500, "could not persist watchdog policy", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body.substr(0, 200));
    Fixture f;
    // Each row starts from a saved one-watch policy, so an unchanged file and generation can be
    // checked.
    ASSERT_EQ(f.request("POST", R"({"enabled":true,"watches":[{"service":"nginx"}]})").status, 200);
    const Watchdog before = f.store.get();
    const std::string file = f.stored();
    const uint64_t generation = f.store.cycle().generation;
    // Drops the setup POST's record, so any record left would come from the refused request.
    f.audit.clear();
    f.writer.failing = r.failWrite;

    auto res = f.request("POST", r.body);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.body, r.message + "\n");
    EXPECT_EQ(f.store.get(), before);
    EXPECT_EQ(f.store.cycle().generation, generation);
    EXPECT_EQ(f.stored(), file);
    EXPECT_TRUE(f.audit.records().empty());
  }
}

// Keys follow field order; keychain prints even as an empty object, and the lockup-ssh entry shows
// that an empty service is left out of rebootPending.
TEST(WatchdogRoutesTest, LockupStatusKeysInOrderAndOmissions) {
  LockupStatus s;
  s.sshArmed = true;
  s.sshFailingSince = "2025-12-15T12:00:00Z";
  s.networkArmed = true;
  s.networkFailingSince = "2025-12-15T12:01:00Z";
  s.lastCheck = "2025-12-15T12:02:00Z";
  s.lastReboot = "2025-12-14T00:00:00Z Quorvane watchdog initiated reboot: x";
  s.sentinel = Json{{"ok", true}};
  s.keychain = Json::object();
  s.serverApp = Json{{"state", "running"}};
  s.crashLoops = {Json{{"key", "nginx"}}};
  s.rebootPending = {{"lockup-ssh", "", "ssh down", "2025-12-15T12:10:00Z"},
                     {"service", "nginx", "nginx down", "2025-12-15T12:11:00Z"}};
  s.snoozedUntil = "2025-12-15T13:00:00Z";
  EXPECT_EQ(
      encodeJson(lockupStatusJson(s)),
      R"({"sshArmed":true,"sshFailingSince":"2025-12-15T12:00:00Z","networkArmed":true,)"
      R"("networkFailingSince":"2025-12-15T12:01:00Z","lastCheck":"2025-12-15T12:02:00Z",)"
      R"("lastReboot":"2025-12-14T00:00:00Z Quorvane watchdog initiated reboot: x",)"
      R"("sentinel":{"ok":true},"keychain":{},"serverApp":{"state":"running"},)"
      R"("crashLoops":[{"key":"nginx"}],"rebootPending":[)"
      R"({"source":"lockup-ssh","reason":"ssh down","dueAt":"2025-12-15T12:10:00Z"},)"
      R"({"source":"service","service":"nginx","reason":"nginx down","dueAt":"2025-12-15T12:11:00Z"}],)"
      R"("snoozedUntil":"2025-12-15T13:00:00Z"})");
}

// The route as the table installs it: only a signed controller reaches the
// handler, whatever the method.
TEST(WatchdogRoutesTest, OnlyASignedControllerReachesIt) {
  Fixture f;
  testing::FakeClock clock;
  testing::RecordingAuditSink keyAudit;
  // The key store and bearer credential get their own audit sink, so the route's audit stays
  // untouched.
  api::KeyStore keys{f.dir.file("keys.json"), clock, keyAudit};
  ASSERT_TRUE(keys.load());
  api::BearerCredential bearer{f.dir.path(), "bootstrap-credential-" + std::string(20, 'z'),
                               keyAudit};
  const api::AuthServices services{keys, bearer, clock};
  // Fixed seeds give two distinct keys, registered below with the controller and observer roles.
  auto controller = *api::SigningKey::fromSeed(std::string(32, '\1'));
  auto observer = *api::SigningKey::fromSeed(std::string(32, '\2'));
  ASSERT_TRUE(keys.addRole(api::base64Encode(controller.publicKey()), "c", "controller"));
  ASSERT_TRUE(keys.addRole(api::base64Encode(observer.publicKey()), "o", "observer"));

  auto routes = watchdogRoutes(f.store, f.lockup, f.audit, services);
  ASSERT_EQ(routes.size(), 1u);
  const api::Route& route = routes[0];
  EXPECT_EQ(route.path, "/watchdog");
  EXPECT_EQ(route.bodyLimit, api::protectedBodyLimit("/watchdog"));

  int nonce = 0;
  auto call = [&](const api::SigningKey* key, const std::string& method) {
    api::HttpRequest req;
    req.method = method;
    req.target = req.path = "/watchdog";
    if (key) {
      // Signs method, target and body with the fake clock's time and a new nonce for each call.
      auto h = api::signRequest(*key, req.method, req.target, req.body, unixSeconds(clock.now()),
                                "nonce-" + std::to_string(1000 + ++nonce));
      req.headers.push_back({"X-Qv-Key", h->keyID});
      req.headers.push_back({"X-Qv-Timestamp", h->timestamp});
      req.headers.push_back({"X-Qv-Nonce", h->nonce});
      req.headers.push_back({"X-Qv-Sign", h->signature});
    }
    api::HttpResponse res;
    // Runs the route's auth step with the handler as its continuation.
    route.auth(req, res, route.handler);
    return res;
  };
  auto res = call(&controller, "GET");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(f.asked.size(), 1u);
  res = call(&observer, "GET");
  // The observer's valid signature is accepted but lacks the controller role, so the answer is
  // 403.
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "controller role required\n");
  // An unsigned request is refused with 401, whatever the method.
  res = call(nullptr, "POST");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "request signing required\n");
  // Only the controller's GET reached the handler, so the lockup source ran once.
  EXPECT_EQ(f.asked.size(), 1u);
}

}  // namespace
}  // namespace qv::watchdog
