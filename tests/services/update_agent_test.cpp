// Signed self-update end to end: the agent runs from a copy under a small
// supervisor (what Restart=always does), with a release key and "update"
// allowed. An updater's signed "/action" installs the real qvwarden-next
// (1.30.0) from a loopback release server; killed in its hold, the next start
// restores the previous executable byte for byte; installed again and left
// alone, its receipt turns "healthy" after the real 30 seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "api/key_store.h"
#include "api/request_signing.h"
#include "core/clock.h"
#include "core/state_files.h"
#include "json/json.h"
#include "support/agent_process.h"
#include "support/controller_session.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/free_port.h"
#include "support/release_server.h"
#include "support/signed_call.h"
#include "support/supervisor.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPendingRefusal =
    "a previous update is still pending its health hold — refusing";

// The version "/health" reports, or "" while nothing answers.
std::string healthVersion(uint16_t port) {
  auto c = TlsTestClient::connect(port);
  if (!c || !c->send("GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) return "";
  auto res = c->readResponse();
  if (!res || res->status != 200) return "";
  auto json = parseJson(res->body);
  return json && json->is_object() ? json->value("version", "") : "";
}

Json jsonOf(const std::pair<int, std::string>& answer) {
  auto json = parseJson(answer.second);
  return json ? *json : Json();
}

TEST(UpdateAgentTest, InstallsHoldsRollsBackAndSettlesHealthy) {
  TempDir dir;
  const std::string original = readWholeFile(QV_AGENT_BINARY);
  const std::string next = readWholeFile(QV_NEXT_BINARY);
  const std::string executable = dir.write("bin/qvwarden", original, 0755);
  const std::string state = dir.file("state");

  api::SigningKey release = *api::SigningKey::generate();
  api::SigningKey controller = *api::SigningKey::generate();
  api::SigningKey updater = *api::SigningKey::generate();
  {
    SystemClock clock;
    RecordingAuditSink audit;
    api::KeyStore keys(joinPath(state, api::kKeysFileName), clock, audit);
    ASSERT_TRUE(keys.addRole(api::base64Encode(controller.publicKey()), "ctl", "controller"));
    ASSERT_TRUE(keys.addRole(api::base64Encode(updater.publicKey()), "upd", "updater"));
  }

  ReleaseServer server;
  ReleaseAnswer served;
  served.body = next;
  server.serve(served);
  Json action = Json::object();
  action["op"] = "update";
  action["url"] = server.url();
  action["sha256"] = api::sha256Hex(next);
  action["sig"] = api::base64Encode(*release.sign(next));
  action["tlsFingerprint"] = server.fingerprint();
  const std::string body = encodeJson(action);

  AgentSettings settings{.state = state, .port = freePort(), .executable = executable};
  settings.env = {"QVWARDEN_RELEASE_KEY=" + api::base64Encode(release.publicKey()),
                  "QVWARDEN_INITCAPS=update"};
  Supervisor svc(agentArgv(settings), agentEnvironment(settings));
  const uint16_t port = settings.port;
  auto serving = [&](const std::string& version) {
    return eventually([&] { return healthVersion(port) == version; }, 30s, 200ms);
  };
  auto receipt = [&] { return jsonOf(signedCall(port, controller, "GET", "/update-receipt")); };
  ASSERT_TRUE(serving("1.29.0")) << svc.currentOut();

  auto caps = signedCall(port, controller, "POST", "/caps", R"({"allowUpdate":true})");
  ASSERT_EQ(caps.first, 200) << caps.second;

  auto refused = signedCall(port, controller, "POST", "/action", body);
  EXPECT_EQ(refused.first, 403);
  EXPECT_EQ(refused.second, "updater role required\n");

  // Installed: the answer goes out, the process ends with 0, the next run is 1.30.0.
  Json installed = jsonOf(signedCall(port, updater, "POST", "/action", body));
  ASSERT_TRUE(installed.value("ok", false)) << installed.dump();
  EXPECT_EQ(installed.value("output", ""),
            "installed verified candidate (" + api::sha256Hex(next).substr(0, 12) +
                "…); restarting into a 30-second health hold with automatic rollback");
  ASSERT_TRUE(svc.waitForRuns(2, 20s));
  EXPECT_EQ(svc.ended().at(0).status, 0);
  ASSERT_TRUE(serving("1.30.0")) << svc.currentOut();
  EXPECT_EQ(readWholeFile(executable), next);
  Json pending = receipt();
  EXPECT_EQ(pending.value("state", ""), "pending") << pending.dump();
  EXPECT_EQ(pending.value("starts", -1), 1);
  EXPECT_EQ(pending.value("toVersion", ""), "1.30.0");

  Json again = jsonOf(signedCall(port, updater, "POST", "/action", body));
  EXPECT_EQ(again.value("output", ""), kPendingRefusal);
  EXPECT_EQ(readWholeFile(state + "/qvwarden.rollback"), original);

  // Killed in its hold (a crash to the supervisor): the next start restores
  // the previous executable and ends with 0; the one after serves 1.29.0.
  ASSERT_TRUE(svc.signalCurrent(SIGKILL));
  ASSERT_TRUE(svc.waitForRuns(4, 30s));
  auto ended = svc.ended();
  ASSERT_GE(ended.size(), 3u);
  EXPECT_EQ(ended[1].signal, SIGKILL);
  EXPECT_EQ(ended[2].status, 0) << ended[2].err;
  ASSERT_TRUE(serving("1.29.0")) << svc.currentOut();
  EXPECT_EQ(readWholeFile(executable), original);
  Json rolledBack = receipt();
  EXPECT_EQ(rolledBack.value("state", ""), "rolled_back") << rolledBack.dump();
  EXPECT_EQ(rolledBack.value("starts", -1), 1);
  auto rollbacks = auditRecords(state, "update_rollback");
  ASSERT_EQ(rollbacks.size(), 1u);
  EXPECT_TRUE(rollbacks[0].value("ok", false));

  // Installed again and left alone: healthy after the hold.
  Json second = jsonOf(signedCall(port, updater, "POST", "/action", body));
  ASSERT_TRUE(second.value("ok", false)) << second.dump();
  ASSERT_TRUE(svc.waitForRuns(5, 20s));
  ASSERT_TRUE(serving("1.30.0")) << svc.currentOut();
  EXPECT_TRUE(eventually([&] { return receipt().value("state", "") == "healthy"; }, 45s))
      << receipt().dump();
  auto holds = auditRecords(state, "update_health_hold");
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_EQ(holds[0].value("target", ""), "1.30.0");
  EXPECT_EQ(svc.runs(), 5u) << "nothing restarted it during the hold";
}

}  // namespace
}  // namespace qv::testing
