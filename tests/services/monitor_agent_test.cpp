// The monitor loop of the real executable in both modes, against a real Redis
// it watches and two loopback receivers standing in for the control server
// and a webhook target: events are raised and cleared from real snapshots,
// notified only while the control server refuses the push, pushed once it
// accepts, and listed on a signed "/events".
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <thread>

#include "api/request_signing.h"
#include "json/json.h"
#include "support/agent_process.h"
#include "support/prerequisite.h"
#include "support/process_runner.h"
#include "support/recording_receiver.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Runs the agent executable with a JSON config written into the temp directory and named by
// QVWARDEN_CONFIG_JSON, while two recording receivers collect what it posts: control receives
// pushes to /ingest, target receives webhook notifications. The tests stop and start the shared
// Redis through redis.sh and poll the receivers with waitFor until an expected event appears;
// TearDown restarts Redis if a test left it stopped. enrol registers a controller key with the
// bearer token, and signedCall signs every later request.
constexpr const char* kToken = "monitor-test-token-0123456789abcdef";
// The port file here is the prerequisite checked in SetUp.
const std::string kRedisDir = std::string(QV_SERVICES_RUN_DIR) + "/redis";

// Runs redis.sh on the shared test Redis (these tests run serially).
bool redis(const char* command) {
  // True only on exit status 0; command is "stop" or "start" in these tests.
  auto r = testing::runProcess({"/bin/bash", std::string(QV_SERVICES_SCRIPTS) + "/redis.sh", command,
                                kRedisDir},
                               testing::pathOnlyEnvironment(), 60s);
  return r.status == 0;
}

// The events of one ingest body, or of a webhook body's single event.
std::vector<Json> ingestEvents(const testing::RecordedRequest& request) {
  // Empty when the body is not JSON, not an object, or has no events array; webhook bodies are
  // instead checked by wrapping their single "event" in a one-element vector.
  auto body = parseJson(request.body);
  if (!body || !body->is_object() || !(*body)["events"].is_array()) return {};
  return std::vector<Json>((*body)["events"].begin(), (*body)["events"].end());
}

bool hasEvent(const std::vector<Json>& events, std::string_view kind, bool cleared) {
  for (const auto& e : events) {
    // A missing "cleared" defaults to the opposite of the wanted value, so it never matches:
    // looking for cleared=false, the default is true and the test fails. The detail must match
    // exactly.
    if (e.value("kind", "") == kind && e.value("cleared", !cleared) == cleared &&
        e.value("detail", "") == "redis is not running")
      return true;
  }
  return false;
}

// Polls `found` over the receiver's requests for up to `limit`.
template <class Pred>
bool waitFor(testing::RecordingReceiver& receiver, Pred found, std::chrono::seconds limit = 30s) {
  // Rereads every recorded request on each pass, so requests from before the call also count; at
  // 200 ms per pass the 30-second default allows about 150 passes.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& r : receiver.requests()) {
      if (found(r)) return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

class MonitorAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips as a missing prerequisite when the shared Redis has no port file.
    if (!std::filesystem::exists(kRedisDir + "/port")) {
      QV_MISSING_PREREQUISITE("the test Redis (service_redis_start) is not running");
    }
    ::signal(SIGPIPE, SIG_IGN);
  }

  // The config is written before the agent starts; state goes under the temp directory.
  void start(Json config) {
    dir.write("config.json", encodeJson(config), 0600);
    agent = std::make_unique<testing::AgentProcess>(
        testing::AgentSettings{.state = dir.file("state"),
                               .token = kToken,
                               .env = {"QVWARDEN_CONFIG_JSON=" + dir.file("config.json")}});
    ASSERT_TRUE(agent->ready()) << agent->process().err();
  }

  std::optional<testing::RawResponse> send(const std::string& request) {
    auto c = testing::TlsTestClient::connect(agent->port());
    if (!c || !c->send(request)) return std::nullopt;
    return c->readResponse();
  }

  // The first key needs the bearer token; it is enrolled as a controller so it may also change the
  // policy and add keys.
  void enrol() {
    auto generated = api::SigningKey::generate();
    ASSERT_TRUE(generated);
    key = std::move(*generated);
    std::string body = R"({"publicKeyBase64":")" + api::base64Encode(key->publicKey()) +
                       R"(","label":"monitor","role":"controller"})";
    auto res = send("POST /keys HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " +
                    std::string(kToken) + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  // Unlike the MCP requests, no Content-Type is sent.
  std::optional<testing::RawResponse> signedCall(const api::SigningKey& signer,
                                                 const std::string& method,
                                                 const std::string& target,
                                                 const std::string& body = "") {
    auto h = api::signRequest(signer, method, target, body, std::time(nullptr), api::randomNonce());
    return send(method + " " + target + " HTTP/1.1\r\nHost: a\r\nX-Qv-Key: " + h->keyID +
                "\r\nX-Qv-Timestamp: " + h->timestamp + "\r\nX-Qv-Nonce: " + h->nonce +
                "\r\nX-Qv-Sign: " + h->signature + "\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  std::optional<testing::RawResponse> signedGet(const std::string& target) {
    return signedCall(*key, "GET", target);
  }

  // Restarts Redis only if the test stopped it and did not start it again, so the shared Redis is
  // left running.
  void TearDown() override {
    if (redisStopped) {
      EXPECT_TRUE(redis("start")) << "the shared test Redis could not be restarted";
    }
  }

  testing::TempDir dir;
  testing::RecordingReceiver control;
  testing::RecordingReceiver target;
  std::unique_ptr<testing::AgentProcess> agent;
  std::optional<api::SigningKey> key;
  bool redisStopped = false;
};

TEST_F(MonitorAgentTest, EventsAreNotifiedWhilePushesFailAndPushedOnceAccepted) {
  // Pushes are refused with 503 until the test switches the answer.
  control.answer(std::vector<int>{503});
  // Both modes, a one-second cycle, Redis as the watched service and one webhook notifier at
  // target's /hook.
  start({
      {"mode", {"reporter", "autonomous"}},
      {"control", {{"url", control.url()}}},
      {"intervalSec", 1},
      {"services", {"redis"}},
      {"notifiers", {{{"kind", "webhook"}, {"url", target.url() + "/hook"}}}},
  });
  enrol();

  // Redis stops: the next cycle raises service_down; the push fails, so the
  // target is told.
  ASSERT_TRUE(redis("stop"));
  // Set right after a successful stop so TearDown restarts Redis if an assertion below ends the
  // test.
  redisStopped = true;
  ASSERT_TRUE(waitFor(target, [](const testing::RecordedRequest& r) {
    auto body = parseJson(r.body);
    return r.target == "/hook" && body && hasEvent({(*body)["event"]}, "service_down", false);
  })) << "no service_down notification";
  // The event stays pending: the refused push must still have carried it.
  EXPECT_TRUE(waitFor(control, [](const testing::RecordedRequest& r) {
    return r.target == "/ingest" && hasEvent(ingestEvents(r), "service_down", false);
  })) << "the refused push did not carry the pending event";

  // The control server accepts: the pending event goes out with the next push.
  control.clear();
  control.answer(std::vector<int>{200});
  ASSERT_TRUE(waitFor(control, [](const testing::RecordedRequest& r) {
    return r.target == "/ingest" && hasEvent(ingestEvents(r), "service_down", false);
  }));

  // Redis is back: the clearing is pushed and, the push having gone through,
  // not notified.
  ASSERT_TRUE(redis("start"));
  // Cleared right after a successful start so TearDown leaves Redis alone.
  redisStopped = false;
  ASSERT_TRUE(waitFor(control, [](const testing::RecordedRequest& r) {
    return r.target == "/ingest" && hasEvent(ingestEvents(r), "service_down", true);
  })) << "the cleared event was not pushed";
  // Every webhook request is checked: none may carry the cleared service_down, because the push
  // carrying the clearing succeeded.
  for (const auto& r : target.requests()) {
    auto body = parseJson(r.body);
    ASSERT_TRUE(body);
    EXPECT_FALSE(hasEvent({(*body)["event"]}, "service_down", true))
        << "a cleared event was notified although the push succeeded";
  }

  // The signed listing keeps both the raised event and its clearing.
  auto events = signedGet("/events");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->status, 200) << events->body;
  auto listed = parseJson(events->body);
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["schema"], 1);
  std::vector<Json> list((*listed)["events"].begin(), (*listed)["events"].end());
  EXPECT_TRUE(hasEvent(list, "service_down", false)) << events->body;
  EXPECT_TRUE(hasEvent(list, "service_down", true)) << events->body;
}

// The stored notification policy through the running agent: a broken file
// leaves it empty and not autonomous and shows as degraded; a signed POST
// stores the normalised policy privately and audits it; refusals keep it.
TEST_F(MonitorAgentTest, NotifierPolicyIsStoredNormalisedAndRefusalsKeepIt) {
  // Truncated JSON in the stored policy before the agent starts.
  dir.write("state/autoalert.json", "{\"autonomous\": tru", 0600);
  start({{"mode", {"autonomous"}}, {"intervalSec", 1}});
  enrol();

  auto before = signedGet("/notifiers");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  // The broken file yields autonomous false and null notifiers even though the config's mode is
  // autonomous.
  EXPECT_EQ(before->body, "{\"autonomous\":false,\"notifiers\":null}\n");
  auto metrics = signedGet("/metrics");
  ASSERT_TRUE(metrics);
  auto snap = parseJson(metrics->body);
  ASSERT_TRUE(snap);
  // The broken store shows in the metrics snapshot as unhealthy, with the notifiers store invalid.
  EXPECT_EQ((*snap)["persistentState"],
            Json::parse(R"({"healthy":false,"stores":[{"kind":"notifiers","state":"invalid"}]})"));
  // The loop's first cycle raises the degradation.
  bool degraded = false;
  // Up to 100 polls 100 ms apart, about 10 seconds, for the loop to raise the degradation event.
  for (int i = 0; i < 100 && !degraded; ++i) {
    auto events = signedGet("/events");
    degraded = events && events->body.find("persistent_state_degraded") != std::string::npos;
    if (!degraded) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(degraded);

  // The key "Autonomous" is capitalised, the kind is padded and upper-case and the URL is padded;
  // the expected answer has "autonomous", "ntfy" and the URL trimmed.
  const std::string policy =
      R"({"Autonomous":true,"notifiers":[{"kind":" NTFY ","url":" http://192.168.1.10/alerts ","priority":"high"}]})";
  auto stored = signedCall(*key, "POST", "/notifiers", policy);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200) << stored->body;
  const std::string normalised =
      "{\"autonomous\":true,\"notifiers\":[{\"kind\":\"ntfy\",\"url\":\"http://192.168.1.10/"
      "alerts\",\"priority\":\"high\"}]}\n";
  EXPECT_EQ(stored->body, normalised);
  std::string file = dir.file("state/autoalert.json");
  // The stored file must be readable and writable by its owner only, with no other permission
  // bits.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string content = testing::readWholeFile(file);
  // The stored file is indented, with the key at two spaces; the response body is compact.
  EXPECT_NE(content.find("\n  \"autonomous\": true"), std::string::npos) << content;
  // The change is audited with the notifiers_config op and a summary of the stored policy.
  std::string audit = testing::readWholeFile(dir.file("state/actions.log"));
  EXPECT_NE(audit.find("\"op\":\"notifiers_config\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("autonomous=true notifiers=1"), std::string::npos) << audit;

  // Seventeen identical targets, a comma before every one but the first.
  std::string seventeen = R"({"autonomous":false,"notifiers":[)";
  for (int i = 0; i < 17; ++i) {
    seventeen += std::string(i ? "," : "") + R"({"kind":"ntfy","url":"https://ntfy.example/t"})";
  }
  seventeen += "]}";
  // Each refused body must leave the stored policy as it was: the first three are refused with
  // 500, and unparsable JSON with 400.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string text;
  } refusals[] = {
      {"17 targets", seventeen, 500, "could not persist notification policy\n"},
      {"a tab in the priority",
       R"({"notifiers":[{"kind":"ntfy","url":"https://ntfy.example/t","priority":"a\tb"}]})", 500,
       "could not persist notification policy\n"},
      {"credentials in the URL",
       R"({"notifiers":[{"kind":"webhook","url":"https://u:p@hooks.example/x"}]})", 500,
       "could not persist notification policy\n"},
      {"bad JSON", "{\"notifiers\": [", 400, "bad json\n"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto res = signedCall(*key, "POST", "/notifiers", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.text);
  }
  // Compared with the normalised policy stored above to show no refusal replaced it.
  auto after = signedGet("/notifiers");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, normalised) << "a refusal changed the stored policy";

  // An observer reads "/events" but may not change the policy.
  auto observer = api::SigningKey::generate();
  // The controller enrols the observer with a signed request, since only the first key used the
  // bearer token.
  ASSERT_TRUE(observer);
  std::string enrolObserver = R"({"publicKeyBase64":")" + api::base64Encode(observer->publicKey()) +
                              R"(","label":"watch","role":"observer"})";
  auto added = signedCall(*key, "POST", "/keys", enrolObserver);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 200) << added->body;
  auto read = signedCall(*observer, "GET", "/events");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  // The same policy the controller stored is refused to the observer with 403.
  auto refused = signedCall(*observer, "POST", "/notifiers", policy);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

}  // namespace
}  // namespace qv
