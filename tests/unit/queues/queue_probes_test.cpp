// Each provider's probe over a scripted tool runner or a loopback fixture
// server: the exact commands and queries, and a row per output fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queues/queue_health.h"
#include "support/fake_clock.h"
#include "support/fakes/fake_runner.h"
#include "support/fixture_server.h"
#include "support/temp_dir.h"

namespace qv::queues {
namespace {

// Each test gets a temp dir whose bin subdirectory is the prober's only search path, plus a
// scripted runner, a fake clock and a QueueProber wired to all three. A tool counts as installed
// only after install() writes it.
class QueueProbes : public ::testing::Test {
 protected:
  // An executable stand-in for `tool` in the prober's search path; returns
  // the path the prober runs it by.
  std::string install(const std::string& tool) { return dir_.write("bin/" + tool, "#!/bin/sh\n", 0755); }

  // Every probe passes "display" as the record name; the scope defaults to empty.
  QueueHealth probe(const std::string& provider, int port, const std::string& scope = "") {
    return prober_.collectLocalQueue(provider, port, scope, "display");
  }

  testing::TempDir dir_;
  testing::FakeRunner runner_;
  testing::FakeClock clock_;
  // The prober is declared after dir_, runner_ and clock_, which are constructed first because its
  // initializer uses them.
  QueueProber prober_{runner_, clock_, QueueProberOptions{.searchPath = dir_.file("bin")}};
};

// A failed probe is a critical record with summary "Check failed", the given error and no
// entities.
void expectFailed(const QueueHealth& h, const std::string& error) {
  EXPECT_EQ(h.level, "critical");
  EXPECT_EQ(h.summary, "Check failed");
  EXPECT_EQ(h.error, error);
  EXPECT_TRUE(h.entities.empty());
}

// Covers the fields every record carries, and failures that end before any command runs: ports 0
// and 65536, a provider this prober does not serve, and tools absent from bin.
TEST_F(QueueProbes, BaseRecordAndDispatchFailures) {
  auto bad = prober_.collectLocalQueue("rabbitmq", 0, "", "Main");
  EXPECT_EQ(bad.id, "rabbitmq");
  EXPECT_EQ(bad.provider, "rabbitmq");
  EXPECT_EQ(bad.name, "Main");
  // checkedAt comes from the injected FakeClock, not the system clock.
  EXPECT_EQ(bad.checkedAt, 1765800000);
  expectFailed(bad, "invalid local service port");
  expectFailed(probe("rabbitmq", 65536), "invalid local service port");
  expectFailed(probe("sqs", 80),
               "This provider needs its cloud/admin credential on the Mac, or is not available through the "
               "credential-free remote helper.");
  expectFailed(probe("rabbitmq", 5672), "rabbitmqctl is not installed on this server");
  expectFailed(probe("kafka", 9092), "kafka-consumer-groups.sh is not installed on this server");
  // None of these failures reached the runner.
  EXPECT_TRUE(runner_.calls().empty());
}

// queueHealthJson writes fields in a fixed order and omits entity counters that were never set, so
// the group shows lag but no ready, inFlight or consumers.
TEST_F(QueueProbes, RecordJsonKeepsTheOrderAndLeavesUnsetCountersOut) {
  QueueEntity group;
  group.id = group.name = "g";
  group.lag = 3;
  group.detail = "1 partitions";
  QueueHealth h;
  h.id = h.provider = "kafka";
  h.name = "k";
  h.endpointLabel = "this server:9092";
  h.summary = "1 consumer groups";
  h.entities = {group};
  h.checkedAt = 5;
  EXPECT_EQ(encodeJson(queueHealthJson(h)),
            R"({"id":"kafka","name":"k","provider":"kafka","endpointLabel":"this server:9092","level":"healthy",)"
            R"("summary":"1 consumer groups","entities":[{"id":"g","name":"g","scope":"","level":"healthy",)"
            R"("lag":3,"detail":"1 partitions"}],"checkedAt":5})");
  // With error set, "error" follows checkedAt and the emptied entity list is still written as [].
  h.error = "boom";
  h.entities.clear();
  EXPECT_EQ(encodeJson(queueHealthJson(h)).substr(encodeJson(queueHealthJson(h)).find("\"entities\"")),
            R"("entities":[],"checkedAt":5,"error":"boom"})");
}

// rabbitmqctl is run quietly with JSON output listing five columns per queue.
TEST_F(QueueProbes, RabbitMq) {
  std::string tool = install("rabbitmqctl");
  const std::string call =
      tool + " -q list_queues name messages_ready messages_unacknowledged consumers state --formatter json";
  runner_.answer(call, R"([{"name":"jobs","messages_ready":2,"messages_unacknowledged":1,"consumers":1,"state":"running"},
                            {"name":5,"messages_ready":"3"}])");
  auto h = probe("rabbitmq", 5672);
  ASSERT_EQ(h.entities.size(), 2u);
  EXPECT_EQ(h.level, "healthy");
  EXPECT_EQ(h.summary, "2 queues");
  EXPECT_EQ(h.entities[0].id, "jobs");
  EXPECT_EQ(h.entities[0].ready, 2);
  EXPECT_EQ(h.entities[0].inFlight, 1);
  EXPECT_EQ(h.entities[0].consumers, 1);
  EXPECT_EQ(h.entities[0].detail, "running");
  // A numeric name becomes text, the string "3" reads as 3, and a missing messages_unacknowledged
  // reads as 0. Lag, which these rows never carry, stays unset.
  EXPECT_EQ(h.entities[1].name, "5");
  EXPECT_EQ(h.entities[1].ready, 3);
  EXPECT_EQ(h.entities[1].inFlight, 0);
  EXPECT_FALSE(h.entities[1].lag.has_value());

  std::string many = "[";
  // 201 queues are listed, the record keeps 200, and the summary counts only the kept ones.
  for (int i = 0; i < 201; ++i) many += (i ? ",{\"name\":\"q" : "{\"name\":\"q") + std::to_string(i) + "\"}";
  runner_.answer(call, many + "]");
  h = probe("rabbitmq", 5672);
  EXPECT_EQ(h.entities.size(), 200u);
  EXPECT_EQ(h.summary, "200 queues");

  // Plain text, a lone object instead of an array, and empty output all map to the same
  // unreadable-summary error.
  for (std::string unreadable : {"Listing queues ...", "{\"name\":\"q\"}", ""}) {
    runner_.answer(call, unreadable);
    expectFailed(probe("rabbitmq", 5672), "rabbitmqctl returned an unreadable queue summary");
  }
  // A nonzero exit passes the tool's own trimmed message through as the error.
  runner_.answer(call, "Only root or rabbitmq should run rabbitmqctl\n", 1);
  expectFailed(probe("rabbitmq", 5672), "Only root or rabbitmq should run rabbitmqctl");
}

// Header rows in either case, short lines, blank lines and notices are skipped, and data rows are
// grouped by consumer group. Here audit comes out before billing even though billing's rows appear
// first.
TEST_F(QueueProbes, Kafka) {
  std::string script = install("kafka-consumer-groups.sh");
  runner_.answer(script + " --bootstrap-server 127.0.0.1:9092 --all-groups --describe",
                 "\n"
                 "GROUP   TOPIC  PARTITION  CURRENT-OFFSET  LOG-END-OFFSET  LAG  CONSUMER-ID  HOST  CLIENT-ID\n"
                 "billing orders 0 10 15 5 c1 /127.0.0.1 cl\n"
                 "billing orders 1 10 12 2 c1 /127.0.0.1 cl\n"
                 "billing orders 2 - 12 - - - -\n"
                 "billing orders 3 20 18 -2 c1 /127.0.0.1 cl\n"
                 "group topic partition current log lag\n"
                 "audit   logs   0 5 5 0 - - -\n"
                 "short line\n"
                 "\n"
                 "Consumer group 'idle' has no active members.\n");
  auto h = probe("kafka", 9092);
  EXPECT_EQ(h.level, "healthy");
  EXPECT_EQ(h.summary, "2 consumer groups");
  ASSERT_EQ(h.entities.size(), 2u);
  EXPECT_EQ(h.entities[0].id, "audit");
  EXPECT_EQ(h.entities[0].lag, 0);
  EXPECT_EQ(h.entities[0].detail, "1 partitions");
  EXPECT_EQ(h.entities[1].name, "billing");
  // The 7 is 5 + 2 + 0: partition 3's lag of -2 counts as 0, and partition 2, whose lag is "-", is
  // left out of both the sum and the count of 3 partitions.
  EXPECT_EQ(h.entities[1].lag, 7);
  EXPECT_EQ(h.entities[1].detail, "3 partitions");
  // Kafka entities carry lag only.
  EXPECT_FALSE(h.entities[1].ready.has_value());

  // The plain name wins when both are installed.
  std::string plain = install("kafka-consumer-groups");
  // The error names the plain tool, so it was picked over the .sh script; exit 1 with empty output
  // gives "did not complete".
  runner_.answer(plain + " --bootstrap-server 127.0.0.1:9092 --all-groups --describe", "", 1);
  expectFailed(probe("kafka", 9092), "kafka-consumer-groups did not complete");
}

TEST_F(QueueProbes, RocketMq) {
  std::string tool = install("mqadmin");
  runner_.answer(tool + " consumerProgress -n 127.0.0.1:9876",
                 "#Group                #Count  #Version  #Type  #Model      #TPS  #Diff Total\n"
                 "orders_group          1       V4_9_4    PUSH   CLUSTERING  0     12\n"
                 "late_group            1       V4_9_4    PUSH   CLUSTERING  0     -3\n"
                 "bad;group             1       V4_9_4    PUSH   CLUSTERING  0     5\n"
                 "no_number             x       y         z\n"
                 "two fields\n");
  auto h = probe("rocketmq", 9876);
  EXPECT_EQ(h.summary, "2 consumer rows");
  ASSERT_EQ(h.entities.size(), 2u);
  EXPECT_EQ(h.entities[0].id, "orders_group");
  EXPECT_EQ(h.entities[0].lag, 12);
  // detail is the #Count column, lag is the last column, and late_group's -3 becomes 0.
  EXPECT_EQ(h.entities[0].detail, "1");
  EXPECT_EQ(h.entities[1].name, "late_group");
  EXPECT_EQ(h.entities[1].lag, 0);
}

// Each stream gets its own XINFO GROUPS call with raw output, read as key/value line pairs per
// group. Pending and consumer counts are summed over groups: for "two", pending is 3 + 0 = 3 and
// consumers 2 + 1 = 3.
TEST_F(QueueProbes, RedisStreamsReadEachStreamOnItsOwn) {
  std::string tool = install("redis-cli");
  auto call = [&](const std::string& stream) {
    return tool + " --no-auth-warning -h 127.0.0.1 -p 6379 --raw XINFO GROUPS " + stream;
  };
  // pending and consumers are -1 where the entity must have no counters. The group-* rows give
  // groups named like field keys, which are still read as values.
  struct Case {
    std::string stream;
    std::string output;
    int exitCode;
    std::string level;
    int64_t pending, consumers;
    std::string detail;
  } cases[] = {
      {"two", "name\ng1\nconsumers\n2\npending\n3\nlast-delivered-id\n1-0\nentries-read\n\nlag\n\n"
              "name\ng2\nconsumers\n1\npending\n0\nlast-delivered-id\n0-0\nentries-read\n\nlag\n\n",
       0, "healthy", 3, 3, "2 groups"},
      {"group-name", "name\nname\nconsumers\n1\npending\n1\n", 0, "healthy", 1, 1, "1 groups"},
      {"group-pending", "name\npending\nconsumers\n1\npending\n4\n", 0, "healthy", 4, 1, "1 groups"},
      {"group-consumers", "name\nconsumers\nconsumers\n2\npending\n0\n", 0, "healthy", 0, 2, "1 groups"},
      {"none", "", 0, "healthy", 0, 0, "0 groups"},
      {"missing", "ERR no such key\n", 0, "critical", -1, -1, "ERR no such key"},
      {"text", "WRONGTYPE Operation against a key holding the wrong kind of value\n", 0, "critical", -1, -1,
       "WRONGTYPE Operation against a key holding the wrong kind of value"},
      {"locked", "NOAUTH Authentication required.\n", 0, "critical", -1, -1, "NOAUTH Authentication required."},
      {"down", "Could not connect to Redis at 127.0.0.1:6379: Connection refused\n", 1, "critical", -1, -1,
       "Could not connect to Redis at 127.0.0.1:6379: Connection refused"},
  };
  for (const auto& c : cases) {
    runner_.answer(call(c.stream), c.output, c.exitCode);
    auto h = probe("redis-streams", 6379, c.stream);
    // Error replies, and a failed connection with exit 1, mark only that stream's entity critical
    // with the reply as detail. The record stays healthy and counts the stream.
    EXPECT_EQ(h.level, "healthy") << c.stream;
    EXPECT_EQ(h.summary, "1 streams");
    ASSERT_EQ(h.entities.size(), 1u) << c.stream;
    const auto& e = h.entities[0];
    EXPECT_EQ(e.id, c.stream);
    EXPECT_EQ(e.level, c.level) << c.stream;
    EXPECT_EQ(e.detail, c.detail) << c.stream;
    if (c.pending >= 0) {
      EXPECT_EQ(e.inFlight, c.pending) << c.stream;
      EXPECT_EQ(e.consumers, c.consumers) << c.stream;
    } else {
      EXPECT_FALSE(e.inFlight.has_value()) << c.stream;
    }
  }
}

// The scope is split on commas and each part is trimmed. Parts failing the name check (a..b, "bad
// name") are dropped, and only the kept streams are queried, in order.
TEST_F(QueueProbes, RedisStreamsScope) {
  std::string tool = install("redis-cli");
  auto h = probe("redis-streams", 6379, " orders , a..b,  logs ,bad name");
  EXPECT_EQ(h.summary, "2 streams");
  std::vector<std::string> want = {tool + " --no-auth-warning -h 127.0.0.1 -p 6379 --raw XINFO GROUPS orders",
                                   tool + " --no-auth-warning -h 127.0.0.1 -p 6379 --raw XINFO GROUPS logs"};
  // Only these two calls were made, so dropped names never reach redis-cli.
  EXPECT_EQ(runner_.calls(), want);
  for (std::string scope : {"a..b", "", " , ", "x;y"}) {
    // If no valid stream name remains, the whole probe fails.
    expectFailed(probe("redis-streams", 6379, scope), "enter one or more safe stream names");
  }
  std::string many;
  for (int i = 0; i < 45; ++i) many += "s" + std::to_string(i) + ",";
  // 45 names are capped at 40 streams.
  EXPECT_EQ(probe("redis-streams", 6379, many).entities.size(), 40u);
}

// /healthz is asked first, then /jsz for stream details capped at 200. Each stream under each
// account in account_details becomes an entity with id account/stream and the account as scope. An
// account without stream_detail adds nothing.
TEST_F(QueueProbes, Nats) {
  testing::FixtureServer nats;
  nats.serveJson("/healthz", R"({"status":"ok"})");
  nats.serveJson("/jsz", R"({"streams":2,"consumers":3,"messages":9,"account_details":[
      {"name":"$G","stream_detail":[
        {"name":"ORDERS","state":{"messages":7,"consumer_count":2}},
        {"name":"LOGS","state":{"messages":"2","consumer_count":1}}]},
      {"name":"empty"}]})");
  auto h = probe("nats", nats.port());
  EXPECT_EQ(h.level, "healthy");
  // The summary takes the top-level stream and consumer totals, joined by a middle dot.
  EXPECT_EQ(h.summary, "JetStream: 2 streams \u00b7 3 consumers");
  ASSERT_EQ(h.entities.size(), 2u);
  EXPECT_EQ(h.entities[0].id, "$G/ORDERS");
  EXPECT_EQ(h.entities[0].name, "ORDERS");
  EXPECT_EQ(h.entities[0].scope, "$G");
  EXPECT_EQ(h.entities[0].ready, 7);
  EXPECT_EQ(h.entities[0].consumers, 2);
  EXPECT_EQ(h.entities[1].ready, 2);
  std::vector<std::string> want = {"/healthz", "/jsz?limit=200&streams=true"};
  EXPECT_EQ(nats.targets(), want);

  // Without account_details there is one aggregate JetStream entity: messages as ready, the
  // consumer total, and the stream count in detail.
  nats.serveJson("/jsz", R"({"streams":4,"consumers":1,"messages":12})");
  h = probe("nats", nats.port());
  ASSERT_EQ(h.entities.size(), 1u);
  EXPECT_EQ(h.entities[0].id, "jetstream");
  EXPECT_EQ(h.entities[0].name, "JetStream");
  EXPECT_EQ(h.entities[0].ready, 12);
  EXPECT_EQ(h.entities[0].consumers, 1);
  EXPECT_EQ(h.entities[0].detail, "4 streams");

  // A failing /jsz still leaves the record healthy, since /healthz passed, but with no entities.
  nats.serve("/jsz", {503, {}, ""});
  h = probe("nats", nats.port());
  EXPECT_EQ(h.level, "healthy");
  EXPECT_EQ(h.summary, "NATS healthy; JetStream metrics unavailable");
  EXPECT_TRUE(h.entities.empty());

  // A failing /healthz fails the whole probe with its HTTP status.
  nats.serve("/healthz", {503, {}, R"({"status":"unavailable"})"});
  expectFailed(probe("nats", nats.port()), "HTTP 503");
}

// The topic list for the scope is fetched first, skipping non-strings (7) and names failing the
// check (bad;name), then each remaining topic's stats. gone has no stats fixture and is left out
// of the entities, and idle with no subscriptions has ready 0.
TEST_F(QueueProbes, PulsarCountsConsumerListsAndReadsBacklogText) {
  testing::FixtureServer pulsar;
  pulsar.serveJson("/admin/v2/persistent/public/default",
                   R"(["persistent://public/default/orders","persistent://public/default/bad;name",
                       "persistent://public/default/gone", 7, "persistent://public/default/idle"])");
  pulsar.serveJson("/admin/v2/persistent/public/default/orders/stats",
                   R"({"subscriptions":{"s1":{"msgBacklog":"12","consumers":[{"name":"a"},{"name":"b"}]},
                                        "s2":{"msgBacklog":3,"consumers":1}}})");
  pulsar.serveJson("/admin/v2/persistent/public/default/idle/stats", R"({"subscriptions":{}})");
  auto h = probe("pulsar", pulsar.port(), "/public/default/");
  EXPECT_EQ(h.level, "healthy");
  EXPECT_EQ(h.summary, "2 topics");
  ASSERT_EQ(h.entities.size(), 2u);
  EXPECT_EQ(h.entities[0].id, "persistent://public/default/orders");
  EXPECT_EQ(h.entities[0].name, "orders");
  EXPECT_EQ(h.entities[0].scope, "/public/default/");
  // Backlogs are summed whether numeric or text, "12" + 3 = 15. Consumers count list entries or
  // take the number, 2 + 1 = 3.
  EXPECT_EQ(h.entities[0].ready, 15);
  EXPECT_EQ(h.entities[0].consumers, 3);
  EXPECT_EQ(h.entities[1].ready, 0);
  std::vector<std::string> want = {"/admin/v2/persistent/public/default",
                                   "/admin/v2/persistent/public/default/orders/stats",
                                   "/admin/v2/persistent/public/default/gone/stats",
                                   "/admin/v2/persistent/public/default/idle/stats"};
  EXPECT_EQ(pulsar.targets(), want);

  // The scope must trim to exactly two non-empty parts, tenant and namespace, each passing the
  // name check.
  for (std::string scope : {"public", "a/b/c", "public/a..b", "", "/"}) {
    expectFailed(probe("pulsar", pulsar.port(), scope), "enter a tenant/namespace scope");
  }
  // A well-formed scope whose namespace is not served fails the whole probe through the topic
  // list's 404, unlike a per-topic 404, which only drops that topic.
  expectFailed(probe("pulsar", pulsar.port(), "other/ns"), "HTTP 404");
}

// Celery reads /api/workers and lists each key as an online worker without consumer counts.
// Redpanda reads /v1/status/ready and reports readiness without entities.
TEST_F(QueueProbes, FlowerAndRedpanda) {
  testing::FixtureServer admin;
  admin.serveJson("/api/workers", R"({"celery@a":{"stats":{}},"celery@b":{}})");
  admin.serveJson("/v1/status/ready", R"({"status":"ready"})");
  auto flower = probe("celery", admin.port());
  EXPECT_EQ(flower.summary, "2 workers");
  ASSERT_EQ(flower.entities.size(), 2u);
  EXPECT_EQ(flower.entities[0].detail, "online");
  EXPECT_FALSE(flower.entities[0].consumers.has_value());
  auto panda = probe("redpanda", admin.port());
  EXPECT_EQ(panda.level, "healthy");
  EXPECT_EQ(panda.summary, "Local admin API is ready");
  EXPECT_TRUE(panda.entities.empty());

  admin.serve("/v1/status/ready", {500, {}, "{}"});
  expectFailed(probe("redpanda", admin.port()), "HTTP 500");
  admin.serve("/api/workers", {200, {}, "not json"});
  // For a non-JSON worker list only the critical level is checked; the error text is not pinned.
  EXPECT_EQ(probe("celery", admin.port()).level, "critical");
}

}  // namespace
}  // namespace qv::queues
