/*
 * Tests the policy's JSON forms: watchdogJson for output, encodeWatchdogFile and
 * decodeWatchdogFile for the stored file, decodeWatchdogRequest for API bodies, and
 * initialWatchdog for the configuration. Requests are decoded strictly, while stored and
 * configured policies tolerate unknown keys and any key case, and each encoding must decode back
 * to an equal policy.
 */
#include "watchdog/watchdog_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"

namespace qv::watchdog {
namespace {

Watch named(std::string service, std::string check = "") {
  Watch w;
  w.service = std::move(service);
  w.check = std::move(check);
  return w;
}

// Sets every field, including the optional lockup and keychain, so the round trip below covers
// each key.
Watchdog fullPolicy() {
  Watchdog p;
  p.schema = 4;
  p.enabled = true;
  p.intervalSec = 30;
  p.minRebootSec = 900;
  Watch w;
  w.service = "nginx";
  w.check = "https";
  w.target = "https://127.0.0.1/<x>";
  w.failures = 2;
  w.restartLimit = 1;
  w.rebootOnFail = true;
  w.graceSec = 5;
  w.expectCode = 200;
  w.dbUser = "u";
  w.dbAdminCredential = "admin";
  w.tailErrorLog = true;
  w.tlsFingerprint = "ab";
  w.allowInsecureTLS = true;
  // redis keeps defaults, showing which empty fields still appear.
  p.watches = {w, named("redis")};
  p.lockup = LockupGuard{
      .ssh = true, .sshPort = 2222, .network = true, .networkTargets = {"gw"}, .failMinutes = 5};
  p.keychain = KeychainGuardPolicy{.restore = true};
  return p;
}

// Keys follow field order; an empty dbAdminCredential, tlsFingerprint or allowInsecureTLS is left
// out, while zero counts and an empty dbUser stay.
TEST(WatchdogPolicyTest, JsonKeepsTheRecordOrderAndLeavesOutTheEmpty) {
  EXPECT_EQ(
      encodeJson(watchdogJson(fullPolicy())),
      R"({"schema":4,"enabled":true,"intervalSec":30,"minRebootSec":900,"watches":[)"
      R"({"service":"nginx","check":"https","target":"https://127.0.0.1/\u003cx\u003e","failures":2,)"
      R"("restartLimit":1,"rebootOnFail":true,"graceSec":5,"expectCode":200,"dbUser":"u",)"
      R"("dbAdminCredential":"admin","tailErrorLog":true,"tlsFingerprint":"ab","allowInsecureTLS":true},)"
      R"({"service":"redis","check":"","target":"","failures":0,"restartLimit":0,"rebootOnFail":false,)"
      R"("graceSec":0,"expectCode":0,"dbUser":"","tailErrorLog":false}],)"
      R"("lockup":{"ssh":true,"sshPort":2222,"network":true,"networkTargets":["gw"],"failMinutes":5},)"
      R"("keychain":{"restore":true}})");

  // Schema 0 is omitted, and a default lockup prints only its two booleans, dropping zero sshPort
  // and failMinutes and empty networkTargets.
  Watchdog zero;
  zero.lockup = LockupGuard{};
  EXPECT_EQ(encodeJson(watchdogJson(zero)),
            R"({"enabled":false,"intervalSec":0,"minRebootSec":0,"watches":[],)"
            R"("lockup":{"ssh":false,"network":false}})");
}

// The file uses two-space indents and no final line feed, and both decoders must read it back to
// the same policy.
TEST(WatchdogPolicyTest, FileIsIndentedWithoutAFinalLineFeedAndReadsBack) {
  const std::string file = encodeWatchdogFile(disabledWatchdog());
  EXPECT_EQ(
      file,
      "{\n  \"schema\": 4,\n  \"enabled\": false,\n  \"intervalSec\": 0,\n  \"minRebootSec\": 0,\n"
      "  \"watches\": []\n}");
  for (const Watchdog& p : {disabledWatchdog(), fullPolicy()}) {
    auto back = decodeWatchdogFile(encodeWatchdogFile(p));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, p);
    auto request = decodeWatchdogRequest(encodeWatchdogFile(p));
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(*request, p);
  }
}

TEST(WatchdogPolicyTest, RequestsAreStrictAtEveryLevel) {
  // Explicit nulls for the optional members decode to a default Watchdog, and surrounding spaces
  // are allowed.
  auto nulls = decodeWatchdogRequest(R"( {"watches":null,"lockup":null,"keychain":null} )");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, Watchdog{});

  // Each body fails as kInvalid: empty, null or non-object input, truncation, trailing data, wrong
  // key case, unknown keys at any depth, wrong types, a fractional number and wrong element types.
  for (const char* body : {
           "",
           "null",
           "[]",
           "{",
           R"({"enabled":true} {"enabled":false})",
           R"({"enabled":true} x)",
           R"({"Enabled":true})",
           R"({"extra":1})",
           R"({"watches":[{"service":"nginx","port":80}]})",
           R"({"lockup":{"ssh":true,"interval":1}})",
           R"({"keychain":{"restore":true,"backup":true}})",
           R"({"enabled":"yes"})",
           R"({"intervalSec":10.5})",
           R"({"watches":{}})",
           R"({"watches":[5]})",
           R"({"lockup":{"networkTargets":[1]}})",
       }) {
    SCOPED_TRACE(body);
    auto decoded = decodeWatchdogRequest(body);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, ErrorKind::kInvalid);
  }
}

// The file decoder ignores key case and unknown keys at every level, yet still rejects broken JSON
// and wrong types.
TEST(WatchdogPolicyTest, StoredAndConfiguredPoliciesAreLenient) {
  auto decoded = decodeWatchdogFile(
      R"({"ENABLED":true,"intervalsec":60,"future":1,"Watches":[{"Service":"nginx","CHECK":"tcp","x":2}],)"
      R"("Lockup":{"SSH":true,"y":3}})");
  ASSERT_TRUE(decoded) << decoded.error().message;
  Watchdog want;
  want.enabled = true;
  want.intervalSec = 60;
  want.watches = {named("nginx", "tcp")};
  want.lockup = LockupGuard{};
  want.lockup->ssh = true;
  EXPECT_EQ(*decoded, want);
  EXPECT_FALSE(decodeWatchdogFile(R"({"enabled":true)"));
  EXPECT_FALSE(decodeWatchdogFile(R"({"watches":[{"failures":"3"}]})"));
}

TEST(WatchdogPolicyTest, InitialPolicyFromTheConfiguration) {
  CapturingLogSink log;
  struct Row {
    Json initial;
    Watchdog want;
    bool configInvalid;
  };
  Watchdog enabled;
  enabled.enabled = true;
  // An empty Json gives a plain Watchdog{}, without the schema disabledWatchdog carries; unknown
  // keys and key case pass; only a type error gives the disabled policy and marks config invalid.
  const Row rows[] = {
      {Json(), Watchdog{}, false},
      {Json::parse(R"({"Enabled":true,"unknown":[]})"), enabled, false},
      {Json::parse(R"({"enabled":true,"intervalSec":"30"})"), disabledWatchdog(), true},
      {Json::parse(R"({"enabled":true,"watches":[{"service":7}]})"), disabledWatchdog(), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.initial.dump());
    StateHealth health;
    EXPECT_EQ(initialWatchdog(r.initial, health), r.want);
    auto snapshot = health.snapshot();
    if (r.configInvalid) {
      ASSERT_EQ(snapshot.stores.size(), 1u);
      EXPECT_EQ(snapshot.stores[0].kind, "config");
      EXPECT_EQ(snapshot.stores[0].state, "invalid");
    } else {
      EXPECT_TRUE(snapshot.healthy);
    }
  }
}

}  // namespace
}  // namespace qv::watchdog
