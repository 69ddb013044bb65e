/*
 * Tests the HTTP handler for the peer watchdog policy and the store behind it, sending requests
 * straight to answerPeerWatchdog through a Fixture that builds one PeerWatchdogStore over a temp
 * directory, a scripted writer, a health tracker and an audit recorder. An accepted POST of
 * validPolicy must write the policy, token included, to peer-watchdog.json, while no answer body
 * or audit result may contain the token. Refused POSTs, failed writes and unreadable files must
 * leave file, memory and generation as they were, or fall back to the disabled policy with
 * degraded health. A threaded test checks that file, memory, audit count and generation still
 * agree after interleaved POSTs and GETs.
 */
#include "watchdog/peer_watchdog_routes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/state_files.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/fakes/scripted_state_writer.h"
#include "support/temp_dir.h"
#include "watchdog/peer_validation.h"

namespace qv::watchdog {
namespace {

// The token is only ever searched for: each test expects to find it in the stored file and never
// in a response body or an audit result.
constexpr std::string_view kToken = "ha-secret-token-0123";

// One valid target of each controller kind.
Json validPolicy() {
  // Builds one target with values the store accepts (failureSec 300 and cooldownSec 0), so each
  // refusal case can push exactly one field out of range.
  auto target = [](const char* id, Json power) {
    return Json{{"id", id},
                {"name", std::string("Box ") + id},
                {"host", "10.20.0.5"},
                {"ports", {22, 443}},
                {"failureSec", 300},
                {"cooldownSec", 0},
                {"power", std::move(power)}};
  };
  // The targets come in the order ha, sh, ta, ht, so the power helper in the refusal test reaches
  // them by index 0 to 3, and the accepted POST is audited as "targets=4".
  return Json{{"enabled", true},
              {"intervalSec", 30},
              {"targets",
               {target("ha", {{"kind", "HomeAssistant"},
                              {"baseURL", "http://192.168.1.2:8123/"},
                              {"entity", "switch.box"},
                              {"token", std::string(kToken)},
                              {"offSeconds", 5}}),
                target("sh", {{"kind", "shelly"}, {"baseURL", "fd00::9"}, {"offSeconds", 2}}),
                target("ta", {{"kind", "tasmota"}, {"baseURL", "10.1.1.7"}, {"offSeconds", 2}}),
                target("ht", {{"kind", "http"},
                              {"statusURL", "http://10.1.1.8/status"},
                              {"offURL", "http://10.1.1.8/off"},
                              {"onURL", "https://[fd00::8]/on"},
                              {"offSeconds", 120}})}}};
}

// Members are initialised in declaration order, so store is built last, after dir, writer, health
// and audit, which it is handed.
struct Fixture {
  CapturingLogSink log;
  testing::TempDir dir;
  testing::ScriptedStateWriter writer;
  StateHealth health;
  testing::RecordingAuditSink audit;
  PeerWatchdogStore store{dir.path(), writer, health, audit};

  // Loads with no file present, so the store starts on the policy that the failed-write test
  // compares with disabledPeerWatchdog().
  Fixture() { store.load(); }

  // Fixes target and path to /peer-watchdog and leaves the body empty by default, which is what a
  // GET sends.
  api::HttpResponse request(const std::string& method, const std::string& body = "") {
    api::HttpRequest req;
    req.method = method;
    req.target = req.path = "/peer-watchdog";
    req.body = body;
    api::HttpResponse res;
    answerPeerWatchdog(store, req, res);
    return res;
  }
  // Reads through the bounded private-file reader; a missing or unreadable file gives "", so
  // comparisons made before the first write see an empty string.
  std::string stored() const {
    auto text = readPrivateRegularFileBounded(dir.file("peer-watchdog.json"), kStateFileLimit);
    return text ? *text : "";
  }
};

TEST(PeerWatchdogRoutes, PostStoresThePolicyWithItsTokenAndAnswersWithoutIt) {
  Fixture f;
  auto res = f.request("POST", encodeJson(validPolicy()));
  ASSERT_EQ(res.status, 200) << res.body;
  // The raw body is searched as well as the parsed power object, so the token cannot appear
  // anywhere in the answer.
  EXPECT_EQ(res.body.find(kToken), std::string::npos);
  Json answer = *parseJson(res.body);
  EXPECT_EQ(answer["schema"], 1);
  EXPECT_FALSE(answer["targets"][0]["power"].contains("token"));
  EXPECT_EQ(answer["targets"][0]["power"]["entity"], "switch.box");
  EXPECT_NE(f.stored().find(kToken), std::string::npos) << "the file keeps the token";
  // GET must return the same redacted body, byte for byte, as the POST's answer.
  EXPECT_EQ(f.request("GET").body, res.body);
  ASSERT_EQ(f.audit.records().size(), 1u);
  EXPECT_EQ(f.audit.records()[0],
            (testing::AuditRecord{"peer_watchdog_config", "", "enabled=true targets=4", true}));
  for (const auto& record : f.audit.records()) EXPECT_EQ(record.result.find(kToken), std::string::npos);

  // A reload gives the same policy back (the token with it).
  StateHealth health;
  // A second store on the same directory and writer reads the file back, so its equality with the
  // first store shows that the token survived on disk; its fresh health must report healthy.
  PeerWatchdogStore again(f.dir.path(), f.writer, health, f.audit);
  again.load();
  EXPECT_EQ(again.get(), f.store.get());
  EXPECT_TRUE(health.snapshot().healthy);
}

TEST(PeerWatchdogRoutes, RefusalsLeaveThePolicyAndFileAlone) {
  Fixture f;
  ASSERT_EQ(f.request("POST", encodeJson(validPolicy())).status, 200);
  const std::string file = f.stored();
  const PeerWatchdog before = f.store.get();
  // The generation is captured so that the loop can prove no refused POST increments it.
  const uint64_t generation = f.store.cycle().generation;

  // Both helpers take the policy by value and replace one field, either in target 0 or in the
  // power object of the target at the given index.
  auto target = [](Json policy, const char* key, Json value) {
    policy["targets"][0][key] = std::move(value);
    return policy;
  };
  auto power = [](Json policy, size_t at, const char* key, Json value) {
    policy["targets"][at]["power"][key] = std::move(value);
    return policy;
  };
  // Address refusals carry no target name, while power controller refusals are prefixed with the
  // target's name, as in "Box ht:".
  const std::string kAddress =
      "peer watchdog targets must use a literal private, link-local, or VPN IP address";
  const std::string kURLs = "Box ht: power controller URLs must be http(s) URLs without credentials or fragments";
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  } cases[] = {
      {"loopback v4", encodeJson(target(validPolicy(), "host", "127.0.0.2")), kAddress},
      {"loopback v6", encodeJson(target(validPolicy(), "host", "::1")), kAddress},
      {"mapped loopback", encodeJson(target(validPolicy(), "host", "::ffff:127.0.0.1")), kAddress},
      {"public", encodeJson(target(validPolicy(), "host", "8.8.8.8")), kAddress},
      {"a name", encodeJson(target(validPolicy(), "host", "box.lan")), kAddress},
      {"NUL after the address", encodeJson(target(validPolicy(), "host", std::string("10.0.0.5\0x", 10))),
       kAddress},
      {"one port", encodeJson(target(validPolicy(), "ports", {22})),
       "peer watchdog targets need between 2 and 16 independent TCP ports"},
      {"repeated port", encodeJson(target(validPolicy(), "ports", {22, 22})),
       "peer watchdog target ports must be unique values from 1 to 65535"},
      {"failureSec 0", encodeJson(target(validPolicy(), "failureSec", 0)),
       "peer watchdog failure duration must be between 300 and 21600 seconds"},
      {"cooldown", encodeJson(target(validPolicy(), "cooldownSec", 60)),
       "peer watchdog cooldown must be between 1800 and 604800 seconds"},
      {"interval", [] { Json p = validPolicy(); p["intervalSec"] = 29; return encodeJson(p); }(),
       "peer watchdog interval must be between 30 and 600 seconds"},
      {"duplicate id", encodeJson(target(validPolicy(), "id", " sh ")),
       "peer watchdog target ID is missing, invalid, or duplicated"},
      {"control byte name", encodeJson(target(validPolicy(), "name", "a\tb")),
       "peer watchdog target name is missing or invalid"},
      {"entity without dot", encodeJson(power(validPolicy(), 0, "entity", "switchbox")),
       "Box ha: Home Assistant entity must use a domain.name identifier"},
      {"entity in capitals", encodeJson(power(validPolicy(), 0, "entity", "switch.Box")),
       "Box ha: Home Assistant entity must use a domain.name identifier"},
      {"no token", encodeJson(power(validPolicy(), 0, "token", "")),
       "Box ha: Home Assistant entity and token are required"},
      {"token with line feed", encodeJson(power(validPolicy(), 0, "token", "abc\ndef")),
       "Box ha: Home Assistant token is invalid"},
      {"public HA", encodeJson(power(validPolicy(), 0, "baseURL", "http://93.184.216.34")),
       "Box ha: power controller URLs must use a literal private-network IP address"},
      {"user info", encodeJson(power(validPolicy(), 3, "offURL", "http://u:p@10.1.1.8/off")), kURLs},
      {"fragment", encodeJson(power(validPolicy(), 3, "onURL", "http://10.1.1.8/on#x")), kURLs},
      {"ftp", encodeJson(power(validPolicy(), 3, "statusURL", "ftp://10.1.1.8/")), kURLs},
      {"public host", encodeJson(power(validPolicy(), 3, "onURL", "http://1.1.1.1/on")),
       "Box ht: power controller URLs must use a literal private-network IP address"},
      {"empty URL", encodeJson(power(validPolicy(), 3, "statusURL", "")),
       "Box ht: power controller URL is empty or too long"},
      {"shelly by name", encodeJson(power(validPolicy(), 1, "baseURL", "plug.lan")),
       "Box sh: the power controller must use a literal private-network IP address"},
      {"shelly with a NUL", encodeJson(power(validPolicy(), 1, "baseURL", std::string("10.1.1.7\0/x", 11))),
       "Box sh: the power controller must use a literal private-network IP address"},
      {"channel 1 Off", encodeJson(power(validPolicy(), 2, "entity", "1 Off")),
       "Box ta: power controller channel must be a relay number"},
      {"dwell", encodeJson(power(validPolicy(), 2, "offSeconds", 1)),
       "Box ta: power-off dwell must be between 2 and 120 seconds"},
      {"kind", encodeJson(power(validPolicy(), 2, "kind", "x10")),
       "Box ta: unsupported peer power controller"},
      {"unknown key", encodeJson(target(validPolicy(), "colour", "red")), "bad json"},
      {"unknown power key", encodeJson(power(validPolicy(), 0, "password", "x")), "bad json"},
      {"two objects", encodeJson(validPolicy()) + "{}", "bad json"},
      {"not an object", "[]", "bad json"},
  };
  // Each case must answer 400 with its exact message plus a newline, leak no token, and leave the
  // stored file, the in-memory policy and the generation as the accepted POST left them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = f.request("POST", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, c.error + "\n");
    EXPECT_EQ(res.body.find(kToken), std::string::npos);
    EXPECT_EQ(f.stored(), file);
    EXPECT_EQ(f.store.get(), before);
    EXPECT_EQ(f.store.cycle().generation, generation);
  }
  // Only the one accepted POST is audited.
  EXPECT_EQ(f.audit.records().size(), 1u) << "refusals are not audited";
}

TEST(PeerWatchdogRoutes, AFailedWriteChangesNothingAndDegrades) {
  Fixture f;
  // With the writer failing, the POST answers 500, memory keeps the policy load gave it, nothing
  // is audited and health lists the peerWatchdog store as unavailable.
  f.writer.failing = true;
  auto res = f.request("POST", encodeJson(validPolicy()));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(f.store.get(), disabledPeerWatchdog());
  EXPECT_TRUE(f.audit.records().empty());
  auto snapshot = f.health.snapshot();
  ASSERT_EQ(snapshot.stores.size(), 1u);
  EXPECT_EQ(snapshot.stores[0].kind, "peerWatchdog");
  EXPECT_EQ(snapshot.stores[0].state, "unavailable");
}

// Unparsable JSON and a policy that breaks the address rule both load as the disabled policy with
// health state "invalid", which shows that load validates the same way POST does.
TEST(PeerWatchdogStore, BadFilesLoadTheDisabledPolicyDegraded) {
  struct Case {
    const char* what;
    std::string content;
    std::string state;
  } cases[] = {
      {"not json", "{", "invalid"},
      {"public target", [] {
         Json p = validPolicy();
         p["targets"][0]["host"] = "8.8.8.8";
         return encodeJson(p);
       }(), "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturingLogSink log;
    testing::TempDir dir;
    dir.write("peer-watchdog.json", c.content);
    StateHealth health;
    testing::RecordingAuditSink audit;
    // Uses the real PrivateStateWriter rather than the scripted one.
    PrivateStateWriter writer;
    PeerWatchdogStore store(dir.path(), writer, health, audit);
    store.load();
    EXPECT_EQ(store.get(), disabledPeerWatchdog());
    auto snapshot = health.snapshot();
    ASSERT_EQ(snapshot.stores.size(), 1u);
    EXPECT_EQ(snapshot.stores[0].state, c.state);
  }
}

// File, memory and audit agree in order whatever the interleaving.
TEST(PeerWatchdogConcurrent, ConcurrentPostsLeaveTheFileEqualToTheFinalGet) {
  Fixture f;
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kRounds; ++i) {
        Json p = validPolicy();
        // Each thread and round posts its own interval, 30 + 100t + i; the largest is 30 + 300 +
        // 14 = 344, still inside 30 to 600, so every POST is accepted.
        p["intervalSec"] = 30 + t * 100 + i;
        (void)f.request("POST", encodeJson(p));
        (void)f.request("GET");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Whichever POST landed last, the file must decode to the policy memory holds.
  auto fromFile = decodePeerWatchdogFile(f.stored());
  ASSERT_TRUE(fromFile.has_value());
  EXPECT_EQ(*fromFile, f.store.get());
  auto records = f.audit.records();
  // Four threads times 15 rounds give 60 accepted POSTs; 60 audit records and generation 60 mean
  // the generation starts at 0 and rises once per stored policy.
  EXPECT_EQ(records.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(f.store.cycle().generation, static_cast<uint64_t>(kThreads * kRounds));
}

TEST(PeerValidation, LoopbackCoversEveryForm) {
  for (const char* ip : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(loopbackIP(ip)) << ip;
  for (const char* ip : {"10.0.0.1", "::ffff:10.0.0.1", "fe80::1", "128.0.0.1", "x"})
    EXPECT_FALSE(loopbackIP(ip)) << ip;
}

}  // namespace
}  // namespace qv::watchdog
