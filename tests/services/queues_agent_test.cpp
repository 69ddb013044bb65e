// "/queues" through the running agent, signed over real TLS: the refusals, the
// real Redis, RabbitMQ and NATS servers of the ctest fixture, recording
// stand-ins for the Kafka and RocketMQ tools first on the agent's PATH, and a
// loopback fixture server for the Pulsar, Flower and Redpanda admin APIs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/key_store.h"
#include "api/request_signing.h"
#include "core/clock.h"
#include "core/state_files.h"
#include "core/text.h"
#include "json/json.h"
#include "support/agent_process.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/fixture_server.h"
#include "support/free_port.h"
#include "support/prerequisite.h"
#include "support/private_service.h"
#include "support/process_runner.h"
#include "support/signed_call.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"

namespace qv {
namespace {

using testing::TempDir;

// The fixture keeps one directory per service under this compile-time run directory, and its
// scripts write the listening ports there.
std::string runDir(const std::string& service) { return std::string(QV_SERVICES_RUN_DIR) + "/" + service; }
std::string script(const std::string& name) { return std::string(QV_SERVICES_SCRIPTS) + "/" + name; }

// Reads the port file the fixture wrote for `service`, trims surrounding whitespace and parses it
// as a number. Both a missing file and unparsable text give nullopt, which REQUIRE_SERVICE turns
// into a skip. NATS passes "monitor_port" instead of the default "port".
std::optional<int> fixturePort(const std::string& service, const std::string& file = "port") {
  auto text = readFile(runDir(service) + "/" + file);
  if (!text) return std::nullopt;
  auto port = parseInt64(trimSpace(*text));
  if (!port) return std::nullopt;
  return static_cast<int>(*port);
}

// The fixture's server, or a skip (a failure on CI, where every one is installed).
#define REQUIRE_SERVICE(var, service, file)                                         \
  auto var = fixturePort(service, file);                                            \
  if (!var) {                                                                       \
    QV_MISSING_PREREQUISITE(service " test server is not running");                 \
  }

// Runs with only PATH in the environment and a 60-second limit. The ASSERT returns from this
// helper alone, so a caller that needs to stop must check for a fatal failure itself.
void runOk(const std::vector<std::string>& argv) {
  auto r = testing::runProcess(argv, testing::pathOnlyEnvironment(), std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.out << r.err;
}

// Each test gets a fresh temporary directory and a key store holding one controller key and one
// observer key. The agent starts over that store with the test's bin directory first on its PATH.
class QueuesThroughTheAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // These generated keys replace the fixed-seed defaults below, and they must exist before the
    // store is written, since the agent is given the same state directory.
    key_ = *api::SigningKey::generate();
    observer_ = *api::SigningKey::generate();
    SystemClock clock;
    testing::RecordingAuditSink audit;
    api::KeyStore keys(joinPath(dir_.file("state"), api::kKeysFileName), clock, audit);
    (void)keys.load();
    ASSERT_TRUE(keys.addFirstController(api::base64Encode(key_.publicKey()), "controller"));
    ASSERT_TRUE(keys.addRole(api::base64Encode(observer_.publicKey()), "observer", "observer"));
    std::filesystem::create_directories(dir_.file("bin"));
    // A proxy in the agent's environment must not be used for the local admin APIs.
    std::string proxy = "http://127.0.0.1:" + std::to_string(testing::freePort());
    agent_.emplace(testing::AgentSettings{.state = dir_.file("state"),
                                          .pathPrefix = dir_.file("bin"),
                                          .env = {"http_proxy=" + proxy, "HTTP_PROXY=" + proxy,
                                                  "ALL_PROXY=" + proxy}});
    // The agent's stderr is the only clue when it never becomes ready.
    ASSERT_TRUE(agent_->ready()) << agent_->process().err();
  }

  // Signs with the controller key unless another key is given, so refusals in the table come from
  // the request itself, not from the signature.
  std::pair<int, std::string> call(const std::string& method, const std::string& target,
                                   const api::SigningKey* key = nullptr) {
    return testing::signedCall(agent_->port(), key ? *key : key_, method, target);
  }
  // A 200 answer's record.
  Json queues(const std::string& query, const api::SigningKey* key = nullptr) {
    // Uses EXPECT rather than ASSERT so the caller keeps going. A non-200 or unparsable answer
    // yields an empty Json, whose lookups make the caller's own checks fail with the query in
    // view.
    auto [status, body] = call("GET", "/queues?" + query, key);
    EXPECT_EQ(status, 200) << query << ": " << body;
    auto j = parseJson(body);
    EXPECT_TRUE(j.has_value()) << body;
    return j ? *j : Json();
  }
  // A recording stand-in: prints its fixture and writes its arguments, one a line.
  void standIn(const std::string& tool, const std::string& output) {
    // The script overwrites the .args file on every run, one argument per line, then prints the
    // canned output. recordedArgs therefore shows only the latest call.
    dir_.write("fixtures/" + tool + ".out", output);
    dir_.write("bin/" + tool,
               "#!/bin/sh\nprintf '%s\\n' \"$@\" >'" + dir_.file("fixtures/" + tool + ".args") + "'\ncat '" +
                   dir_.file("fixtures/" + tool + ".out") + "'\n",
               0755);
  }
  std::string recordedArgs(const std::string& tool) {
    return readFile(dir_.file("fixtures/" + tool + ".args")).value_or("");
  }

  TempDir dir_;
  // Defaults from fixed seeds, replaced in SetUp before any use.
  api::SigningKey key_ = *api::SigningKey::fromSeed(std::string(32, '\1'));
  api::SigningKey observer_ = *api::SigningKey::fromSeed(std::string(32, '\2'));
  // Optional so that the agent is built only after the keys have been written to its state
  // directory.
  std::optional<testing::AgentProcess> agent_;
};

TEST_F(QueuesThroughTheAgent, RefusesBadRequests) {
  // Each case sits just past a limit. 65536 is one more than the largest TCP port, the scope is
  // 1025 characters long, and %00 puts a NUL in the scope. A missing port is refused the same way
  // as one out of range.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/queues?provider=redis-streams&port=6379", 405, "GET only\n"},
      {"GET", "/queues?provider=redis-streams", 400, "invalid local service port\n"},
      {"GET", "/queues?provider=redis-streams&port=65536", 400, "invalid local service port\n"},
      {"GET", "/queues?provider=redis-streams&port=6379&scope=" + std::string(1025, 's'), 400,
       "invalid scope\n"},
      {"GET", "/queues?provider=redis-streams&port=6379&scope=a%00b", 400, "invalid scope\n"},
  };
  // The target is cut to 80 characters in failure messages so the 1025-character scope does not
  // flood the log.
  for (const auto& c : cases) {
    auto [status, body] = call(c.method, c.target);
    EXPECT_EQ(status, c.status) << c.method << " " << c.target.substr(0, 80);
    EXPECT_EQ(body, c.body) << c.target.substr(0, 80);
  }
  // Unknown providers still get their record; an observer may read.
  Json other = queues("provider=sqs&port=443&name=" + std::string(121, 'n'), &observer_);
  // The record is named after the provider, not after the 121-character name passed in the query.
  EXPECT_EQ(other["name"], "sqs");
  EXPECT_EQ(other["level"], "critical");
  EXPECT_EQ(other["endpointLabel"], "this server:443");
  // The same query without a signature, sent raw over TLS, is refused with 401. This shows the
  // observer's 200 above depended on its signature.
  auto unsigned_ = testing::TlsTestClient::connect(agent_->port());
  ASSERT_TRUE(unsigned_);
  // With "Connection: close" the server ends the stream, so readResponse can read to the end.
  ASSERT_TRUE(unsigned_->send("GET /queues?provider=sqs&port=443 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  auto refused = unsigned_->readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

TEST_F(QueuesThroughTheAgent, RealRedisStreams) {
  // A Redis of this test's own: one beside the shared fixture's would be seen
  // by the tests that find services by process name.
  testing::PrivateService server(script("redis.sh"), dir_.file("redis"));
  // Port 0 means the private Redis never came up; its output explains why.
  if (!server.port()) {
    QV_MISSING_PREREQUISITE("the test Redis did not start: " << server.output());
  }
  std::string p = std::to_string(server.port());
  auto redis = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", p};
    argv.insert(argv.end(), args.begin(), args.end());
    runOk(argv);
  };
  // The pid suffix keeps key names apart between runs that share a server.
  std::string suffix = std::to_string(::getpid());
  std::string orders = "qv-orders-" + suffix, text = "qv-text-" + suffix, gone = "qv-gone-" + suffix;
  // Three entries. "billing" starts at ID 0 and sees all three, while "audit" starts at $ and sees
  // none. c1 then reads two and c2 reads one, so billing holds 3 pending entries across 2
  // consumers. That gives inFlight 3, consumers 2 and "2 groups".
  for (int i = 0; i < 3; ++i) redis({"XADD", orders, "*", "n", std::to_string(i)});
  redis({"XGROUP", "CREATE", orders, "billing", "0"});
  redis({"XGROUP", "CREATE", orders, "audit", "$"});
  redis({"XREADGROUP", "GROUP", "billing", "c1", "COUNT", "2", "STREAMS", orders, ">"});
  redis({"XREADGROUP", "GROUP", "billing", "c2", "COUNT", "1", "STREAMS", orders, ">"});
  redis({"SET", text, "plain"});

  // The scope is orders, " a..b " (with %20 spaces), gone and text. The unsafe name is dropped and
  // the other three keep their order, missing key first, then the string key. The whole record
  // stays healthy although two of its entities are critical.
  Json h = queues("provider=redis-streams&port=" + p + "&scope=" + orders + ",%20a..b%20," + gone + "," + text);
  EXPECT_EQ(h["level"], "healthy");
  EXPECT_EQ(h["summary"], "3 streams");
  ASSERT_EQ(h["entities"].size(), 3u) << h.dump();
  Json e = h["entities"][0];
  EXPECT_EQ(e["id"], orders);
  EXPECT_EQ(e["level"], "healthy");
  EXPECT_EQ(e["inFlight"], 3);
  EXPECT_EQ(e["consumers"], 2);
  EXPECT_EQ(e["detail"], "2 groups");
  EXPECT_EQ(h["entities"][1]["level"], "critical");
  EXPECT_EQ(h["entities"][1]["detail"], "ERR no such key");
  EXPECT_EQ(h["entities"][2]["level"], "critical");
  EXPECT_TRUE(startsWith(h["entities"][2]["detail"].get<std::string>(), "WRONGTYPE")) << h.dump();

  // With the only name unsafe, none is left to query and the record carries an error instead of
  // entities.
  Json unsafe = queues("provider=redis-streams&port=" + p + "&scope=a..b");
  EXPECT_EQ(unsafe["level"], "critical");
  EXPECT_EQ(unsafe["error"], "enter one or more safe stream names");
}

// The seed step puts 3 messages in the queue and the hold step keeps one unacknowledged. The
// expected row is therefore ready 2, in flight 1, with 1 consumer.
TEST_F(QueuesThroughTheAgent, RealRabbitMq) {
  REQUIRE_SERVICE(port, "rabbitmq", "port");
  std::string queue = "qv-jobs-" + std::to_string(::getpid());
  runOk({"/usr/bin/bash", script("rabbitmq.sh"), "seed", runDir("rabbitmq"), queue, "3"});
  runOk({"/usr/bin/bash", script("rabbitmq.sh"), "hold", runDir("rabbitmq"), queue});
  Json found, last;
  // Up to 15 polls. The provider is sent as " RabbitMQ " with spaces and still comes back as
  // "rabbitmq".
  for (int i = 0; i < 15 && found.is_null(); ++i) {
    Json h = queues("provider=%20RabbitMQ%20&port=" + std::to_string(*port));
    last = h;
    // The Erlang CLI takes about 2 s to start; on a loaded machine it can run
    // past the 4-second limit, which is a failed check, not a wrong one.
    if (h["level"] == "critical" && h["error"] == "rabbitmqctl did not complete") continue;
    // Any critical answer other than the CLI timeout ends the test here.
    ASSERT_EQ(h["level"], "healthy") << h.dump();
    EXPECT_EQ(h["provider"], "rabbitmq");
    EXPECT_EQ(h["name"], "rabbitmq");
    // The summary's count must match the number of entity rows returned.
    EXPECT_EQ(h["summary"], std::to_string(h["entities"].size()) + " queues");
    for (const auto& e : h["entities"]) {
      if (e["id"] == queue && e["inFlight"] == 1) found = e;
    }
    // Waits only when the held message has not shown yet.
    if (found.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The last answer is printed so a consumer that never took its message can be told apart from
  // timeouts.
  ASSERT_FALSE(found.is_null()) << "the consumer never took its message: " << last.dump();
  EXPECT_EQ(found["ready"], 2);
  EXPECT_EQ(found["consumers"], 1);
  EXPECT_EQ(found["detail"], "running");
}

// A stream over a wildcard subject, one durable consumer named worker, and 4 published messages.
// These give ready 4 and consumers 1 on the stream's row.
TEST_F(QueuesThroughTheAgent, RealNats) {
  REQUIRE_SERVICE(monitor, "nats", "monitor_port");
  std::string stream = "QV" + std::to_string(::getpid());
  std::string nats = script("nats.sh");
  runOk({"/usr/bin/bash", nats, "stream", runDir("nats"), stream, "qv." + stream + ".>"});
  runOk({"/usr/bin/bash", nats, "consumer", runDir("nats"), stream, "worker"});
  runOk({"/usr/bin/bash", nats, "publish", runDir("nats"), "qv." + stream + ".new", "4"});
  Json h = queues("provider=nats&port=" + std::to_string(*monitor));
  EXPECT_EQ(h["level"], "healthy") << h.dump();
  EXPECT_TRUE(startsWith(h["summary"].get<std::string>(), "JetStream: ")) << h.dump();
  Json found;
  for (const auto& e : h["entities"]) {
    if (e["name"] == stream) found = e;
  }
  ASSERT_FALSE(found.is_null()) << h.dump();
  // The row's id is its scope, a slash, then the stream name.
  EXPECT_EQ(found["id"], "$G/" + stream);
  EXPECT_EQ(found["scope"], "$G");
  EXPECT_EQ(found["ready"], 4);
  EXPECT_EQ(found["consumers"], 1);

  // Only the health endpoint answering: still healthy, without the counters.
  testing::FixtureServer healthOnly;
  // This server answers only /healthz. Any other path gets no JSON, so the counters are missing
  // while health is still reported.
  healthOnly.serveJson("/healthz", R"({"status":"ok"})");
  Json partial = queues("provider=nats&port=" + std::to_string(healthOnly.port()));
  EXPECT_EQ(partial["level"], "healthy");
  EXPECT_EQ(partial["summary"], "NATS healthy; JetStream metrics unavailable");
}

TEST_F(QueuesThroughTheAgent, KafkaAndRocketMqStandIns) {
  // Both rows belong to group "billing" and fold into one entity. Lag 4 is 14 - 10 from partition
  // 0. Partition 1 has dashes in place of offsets, and the expected detail counts one partition.
  standIn("kafka-consumer-groups.sh",
          "GROUP TOPIC PARTITION CURRENT-OFFSET LOG-END-OFFSET LAG CONSUMER-ID HOST CLIENT-ID\n"
          "billing orders 0 10 14 4 c1 /127.0.0.1 cl\n"
          "billing orders 1 10 - - - - -\n");
  // Diff Total is -5, yet the expected lag is 0.
  standIn("mqadmin",
          "#Group  #Count  #Version  #Type  #Model  #TPS  #Diff Total\n"
          "orders_group  1  V4_9_4  PUSH  CLUSTERING  0  -5\n");
  Json kafka = queues("provider=kafka&port=9092");
  EXPECT_EQ(kafka["summary"], "1 consumer groups") << kafka.dump();
  EXPECT_EQ(kafka["entities"][0]["lag"], 4);
  EXPECT_EQ(kafka["entities"][0]["detail"], "1 partitions");
  EXPECT_EQ(recordedArgs("kafka-consumer-groups.sh"),
            "--bootstrap-server\n127.0.0.1:9092\n--all-groups\n--describe\n");
  Json rocket = queues("provider=rocketmq&port=9876");
  EXPECT_EQ(rocket["summary"], "1 consumer rows") << rocket.dump();
  EXPECT_EQ(rocket["entities"][0]["lag"], 0);
  EXPECT_EQ(recordedArgs("mqadmin"), "consumerProgress\n-n\n127.0.0.1:9876\n");

  std::filesystem::remove(dir_.file("bin/kafka-consumer-groups.sh"));
  Json removed = queues("provider=kafka&port=9092");
  EXPECT_EQ(removed["level"], "critical");
  EXPECT_EQ(removed["error"], "kafka-consumer-groups.sh is not installed on this server");
}

// One loopback server answers for all three providers; each provider asks only for its own paths.
TEST_F(QueuesThroughTheAgent, AdminApisOnLoopback) {
  testing::FixtureServer admin;
  admin.serveJson("/admin/v2/persistent/public/default", R"(["persistent://public/default/orders"])");
  admin.serveJson("/admin/v2/persistent/public/default/orders/stats",
                  R"({"subscriptions":{"s":{"msgBacklog":"5","consumers":[{},{}]}}})");
  admin.serveJson("/api/workers", R"({"celery@web1":{}})");
  admin.serveJson("/v1/status/ready", R"({"status":"ready"})");
  std::string p = std::to_string(admin.port());

  // The scope arrives with spaces and is trimmed to "/public/default/". The topic list comes
  // first, then that topic's stats. msgBacklog "5" is a string but is read as ready 5, and the two
  // consumer objects give consumers 2.
  Json pulsar = queues("provider=pulsar&port=" + p + "&scope=%20/public/default/%20");
  EXPECT_EQ(pulsar["summary"], "1 topics") << pulsar.dump();
  EXPECT_EQ(pulsar["entities"][0]["scope"], "/public/default/");
  EXPECT_EQ(pulsar["entities"][0]["ready"], 5);
  EXPECT_EQ(pulsar["entities"][0]["consumers"], 2);
  // A scope without a tenant/namespace slash is refused before any request is made.
  EXPECT_EQ(queues("provider=pulsar&port=" + p + "&scope=public")["error"], "enter a tenant/namespace scope");
  Json flower = queues("provider=celery&port=" + p);
  EXPECT_EQ(flower["summary"], "1 workers");
  EXPECT_EQ(flower["entities"][0]["id"], "celery@web1");
  EXPECT_EQ(queues("provider=redpanda&port=" + p)["summary"], "Local admin API is ready");
  std::vector<std::string> want = {"/admin/v2/persistent/public/default",
                                   "/admin/v2/persistent/public/default/orders/stats", "/api/workers",
                                   "/v1/status/ready"};
  // The exact request order, with no extra request for the refused "public" scope. Redpanda reads
  // only its readiness path.
  EXPECT_EQ(admin.targets(), want);
}

}  // namespace
}  // namespace qv
