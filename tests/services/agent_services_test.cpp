// The running agent over real TLS with nginx and Redis up: a signed
// controller reads "/services" and "/metrics"; an unsigned caller is refused;
// a broken JSON configuration shows in the snapshot's persistentState.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>

#include "api/request_signing.h"
#include "json/json.h"
#include "support/agent_process.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"

namespace qv {
namespace {

// Bearer token the agent is started with; enrol() presents it as "Authorization: Bearer" on POST
// /keys to register the signing key.
constexpr const char* kToken = "services-test-token-0123456789abcdef";

class AgentServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both nginx and redis must have a port file under the services run directory, or the test is
    // reported as a missing prerequisite.
    for (auto svc : {"nginx", "redis"}) {
      if (!std::filesystem::exists(std::string(QV_SERVICES_RUN_DIR) + "/" + svc + "/port")) {
        QV_MISSING_PREREQUISITE(svc << " (service_" << svc << "_start) is not running");
      }
    }
    // Deliberately truncated JSON, so the agent's config store loads as invalid and "/metrics"
    // reports persistentState unhealthy with the config store "invalid".
    dir.write("config.json", "{\"mode\": [", 0600);
    agent = std::make_unique<testing::AgentProcess>(
        testing::AgentSettings{.state = dir.file("state"),
                               .token = kToken,
                               .env = {"QVWARDEN_CONFIG_JSON=" + dir.file("config.json")}});
    // A fatal failure in SetUp keeps the test body from running against an agent that never came
    // up.
    ASSERT_TRUE(agent->ready());
  }

  // Each request uses a fresh TLS connection, and nullopt means the connect or send failed, so
  // callers assert on it before reading the status.
  std::optional<testing::RawResponse> send(const std::string& request) {
    auto c = testing::TlsTestClient::connect(agent->port());
    if (!c || !c->send(request)) return std::nullopt;
    return c->readResponse();
  }

  // Signs GET with an empty body, the current time and a fresh nonce, and dereferences key, so
  // enrol() must have run first.
  std::string signedGet(const std::string& target) {
    auto h = api::signRequest(*key, "GET", target, "", std::time(nullptr), api::randomNonce());
    return "GET " + target + " HTTP/1.1\r\nHost: a\r\nX-Qv-Key: " + h->keyID + "\r\nX-Qv-Timestamp: " +
           h->timestamp + "\r\nX-Qv-Nonce: " + h->nonce + "\r\nX-Qv-Sign: " + h->signature +
           "\r\nConnection: close\r\n\r\n";
  }

  // Registers a newly generated public key as a read-write controller through the bearer-token
  // route, which is what makes signedGet requests acceptable.
  void enrol() {
    auto generated = api::SigningKey::generate();
    ASSERT_TRUE(generated);
    key = std::move(*generated);
    std::string body = R"({"publicKeyBase64":")" + api::base64Encode(key->publicKey()) +
                       R"(","label":"services","readOnly":false,"role":"controller"})";
    auto res = send("POST /keys HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + std::string(kToken) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  testing::TempDir dir;
  std::unique_ptr<testing::AgentProcess> agent;
  std::optional<api::SigningKey> key;
};

TEST_F(AgentServicesTest, SignedReaderSeesRunningServersAndStateHealth) {
  ::signal(SIGPIPE, SIG_IGN);
  enrol();
  // Without /run/systemd/system the host counts as SysV, where the services must also be managed
  // and the inventory manager must read "sysv".
  bool sysv = !std::filesystem::exists("/run/systemd/system");

  // No signing headers are sent, so the agent must answer 401.
  auto unsignedRes = send("GET /services HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(unsignedRes);
  EXPECT_EQ(unsignedRes->status, 401);

  auto services = send(signedGet("/services"));
  ASSERT_TRUE(services);
  ASSERT_EQ(services->status, 200) << services->body;
  EXPECT_EQ(services->header("Content-Type"), "application/json");
  auto answer = parseJson(services->body);
  ASSERT_TRUE(answer) << services->body;
  std::vector<std::string> keys;
  for (auto it = answer->begin(); it != answer->end(); ++it) keys.push_back(it.key());
  // Keys are compared in iteration order, so their order matters as well as which keys are
  // present.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "services", "firewall", "ips"}));
  for (std::string name : {"nginx", "redis"}) {
    const Json* row = nullptr;
    // If no row matches, row stays null; if several match, the last one wins.
    for (const auto& s : (*answer)["services"]) {
      if (s["name"] == name) row = &s;
    }
    ASSERT_NE(row, nullptr) << name << " in " << services->body;
    EXPECT_EQ((*row)["running"], true) << name;
    if (sysv) {
      EXPECT_EQ((*row)["managed"], true) << name;
    }
  }

  auto metrics = send(signedGet("/metrics"));
  ASSERT_TRUE(metrics);
  ASSERT_EQ(metrics->status, 200) << metrics->body;
  auto snap = parseJson(metrics->body);
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["persistentState"],
            Json::parse(R"({"healthy":false,"stores":[{"kind":"config","state":"invalid"}]})"));
  EXPECT_EQ((*snap)["serviceInventory"]["manager"], sysv ? "sysv" : "systemd");
  EXPECT_EQ((*snap)["arch"], "amd64");
  // A running agent must report a strictly positive uptime.
  EXPECT_GT((*snap)["uptimeSec"].get<int64_t>(), 0);
}

}  // namespace
}  // namespace qv
