/*
 * Drives the MCP tool layer through the fixture. It covers the tools/list catalogue and schemas,
 * the metrics projection that strips identifying labels, the indented text the read tools return,
 * the gate in front of tools that are not reads, and queue argument checks and name normalisation.
 * Most cases send a full HTTP request through handleMCP. The queue cases call McpToolbox::dispatch
 * directly to see the bare tool result. The fake broker, runner and audit sink show whether a call
 * got past the gate or validation.
 */
#include <gtest/gtest.h>

#include "unit/mcp/mcp_fixture.h"

namespace qv::mcp {
namespace {

using testing::Call;
using testing::McpFixture;
using testing::resultText;
using testing::send;

// Collects an object's keys in iteration order, so a comparison against a fixed list checks both
// the set of keys and their order.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Expects four tools in a fixed order, each with exactly description, inputSchema and name.
// get_metrics takes no arguments. get_queue_health requires provider and port, bounds port to
// 1..65535 and caps the length of scope and name. service_action accepts one of four actions.
TEST(McpToolsTest, ListInOrderWithSchemas) {
  McpFixture f;
  auto j = parseJson(send(f, Call::list().request()).body);
  ASSERT_TRUE(j);
  const Json& tools = j->at("result").at("tools");
  ASSERT_EQ(tools.size(), 4u);
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t.at("name"));
    EXPECT_EQ(keysOf(t), (std::vector<std::string>{"description", "inputSchema", "name"}));
    EXPECT_EQ(t.at("inputSchema").at("type"), "object");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"get_metrics", "service_status", "get_queue_health",
                                             "service_action"}));
  EXPECT_EQ(encodeJson(tools[0].at("inputSchema")), R"({"properties":{},"type":"object"})");
  const Json& queue = tools[2].at("inputSchema");
  EXPECT_EQ(encodeJson(queue.at("required")), R"(["provider","port"])");
  EXPECT_EQ(
      encodeJson(queue.at("properties").at("provider").at("enum")),
      R"(["rabbitmq","kafka","nats","redpanda","celery","redis-streams","pulsar","rocketmq"])");
  EXPECT_EQ(encodeJson(queue.at("properties").at("port")),
            R"({"maximum":65535,"minimum":1,"type":"integer"})");
  EXPECT_EQ(queue.at("properties").at("scope").at("maxLength"), 1024);
  EXPECT_EQ(queue.at("properties").at("name").at("maxLength"), 120);
  EXPECT_EQ(encodeJson(tools[3].at("inputSchema").at("properties").at("action").at("enum")),
            R"(["restart","reload","start","stop"])");
  EXPECT_EQ(tools[3].at("description"),
            "Gated: restart|reload|start|stop an allowlisted service (requires Allow actions).");
}

// The projection always has the same 18 keys. It drops the host name, disk and interface labels
// and GPU names, reduces net to the count of up interfaces, and leaves the listed unset fields as
// null.
TEST(McpToolsTest, ProjectionKeepsEighteenKeysWithoutLabels) {
  MetricsSnapshot s;
  s.name = "web1";
  s.os = "Debian GNU/Linux 12";
  s.arch = "amd64";
  s.disks = {{"C:", 1, 2}, {"D:", 3, 4}};
  s.net.upInterfaces = 1;
  s.net.interfaces = {{"eth0", true}};
  s.net.link = "eth0 1000Mb/s";
  s.gpus = {{.index = 0, .vendor = "nvidia", .name = "RTX secret", .tempC = 50}};
  s.diskHealth = DiskHealth{};
  s.crashLoopRestarts = 3;
  s.procs = Json::object();
  const Json p = mcpMetricsProjection(s);
  EXPECT_EQ(keysOf(p),
            (std::vector<std::string>{"arch", "cpuPct", "crashReporter", "disks", "firewall",
                                      "gpus", "intrusionPrevention", "issueEvents", "load", "mem",
                                      "net", "os", "persistentState", "power", "schema", "services",
                                      "temperatureC", "uptimeSec"}));
  // Byte counts encode with a decimal point, so they are held as floating-point values.
  EXPECT_EQ(encodeJson(p.at("disks")),
            R"([{"usedBytes":1.0,"totalBytes":2.0},{"usedBytes":3.0,"totalBytes":4.0}])");
  EXPECT_EQ(encodeJson(p.at("net")), R"({"upInterfaces":1})");
  EXPECT_EQ(keysOf(p.at("gpus").at(0)),
            (std::vector<std::string>{"index", "vendor", "tempC", "utilPct", "memUsedMB",
                                      "memTotalMB", "powerW", "fanPct"}));
  const std::string text = encodeJson(p);
  // Searching the whole encoded text shows that no label survives anywhere, not only under its own
  // key.
  for (const char* label : {"web1", "C:", "eth0", "RTX"})
    EXPECT_EQ(text.find(label), std::string::npos) << label;
  for (const char* key :
       {"cpuPct", "temperatureC", "power", "load", "crashReporter", "persistentState"})
    EXPECT_TRUE(p.at(key).is_null()) << key;

  // A default snapshot still yields all 18 keys, with empty arrays rather than null for disks and
  // gpus.
  const Json empty = mcpMetricsProjection(MetricsSnapshot{});
  EXPECT_EQ(empty.size(), 18u);
  EXPECT_EQ(encodeJson(empty.at("disks")), "[]");
  EXPECT_EQ(encodeJson(empty.at("gpus")), "[]");
}

// Read tools return two-space indented JSON as the first content block's text. The metrics text
// parses back to the 18-key projection. The result envelope holds exactly _meta, content, isError
// and resultType.
TEST(McpToolsTest, ReadToolsAnswerIndentedJson) {
  McpFixture f;
  auto metrics = parseJson(send(f, Call::tool("get_metrics").request()).body);
  ASSERT_TRUE(metrics);
  const std::string text = resultText(*metrics);
  EXPECT_TRUE(text.starts_with("{\n  \"arch\": ")) << text;
  auto inner = parseJson(text);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->size(), 18u);
  EXPECT_EQ(metrics->at("result").at("isError"), false);
  EXPECT_EQ(keysOf(metrics->at("result")),
            (std::vector<std::string>{"_meta", "content", "isError", "resultType"}));

  // service_status is a read, so an observer may call it and its unknown argument is ignored. The
  // text shows the fixture's one service as running and managed, with the firewall state null and
  // no ban activity.
  Call status = Call::tool("service_status", Json{{"ignored", true}});
  status.role = "observer";
  auto services = parseJson(send(f, status.request()).body);
  ASSERT_TRUE(services);
  EXPECT_EQ(resultText(*services),
            "{\n  \"firewall\": {\n    \"ufwActive\": null\n  },\n  \"ips\": {\n    "
            "\"fail2banRunning\": false,\n"
            "    \"bansLastHour\": 0\n  },\n  \"services\": [\n    {\n      \"name\": \"nginx\",\n"
            "      \"running\": true,\n      \"managed\": true\n    }\n  ]\n}");
}

// Observers get HTTP 403 and error -32000 for service_action and for an unknown tool alike, so an
// unknown name is gated like an action. A controller passes the gate and gets an isError result
// instead. An observer may read queue health, which fails its own argument check here.
TEST(McpToolsTest, GateBeforeEveryToolThatIsNotARead) {
  struct Case {
    const char* what;
    std::string role;
    std::string tool;
    bool actionsOn;
    int status;
    std::string wantError;  // JSON-RPC error message, or empty for a result
    std::string wantText;
    bool wantIsError;
  };
  const Case cases[] = {
      {"observer acting", "observer", "service_action", true, 403, "controller role required", "",
       false},
      {"observer, unknown tool", "observer", "rm_rf", true, 403, "controller role required", "",
       false},
      {"controller, unknown tool", "controller", "rm_rf", true, 200, "", "unknown tool: rm_rf",
       true},
      {"controller, actions off", "controller", "service_action", false, 200, "",
       std::string(kActionsDisabledHint), true},
      {"controller, outside the catalogue", "controller", "service_action", true, 200, "",
       std::string(kNotInCatalogue), true},
      {"observer reading", "observer", "get_queue_health", false, 200, "",
       std::string(kInvalidQueueArguments), true},
  };
  for (const auto& c : cases) {
    McpFixture f;
    if (c.actionsOn) f.allowActions();
    // Every tool receives the same service_action arguments. The named service is not one the
    // fixture manages, so even a permitted action stops before the broker.
    Call call = Call::tool(c.tool, Json{{"service", "sshd-not-managed"}, {"action", "restart"}});
    call.role = c.role;
    auto res = send(f, call.request());
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    auto j = parseJson(res.body);
    ASSERT_TRUE(j) << c.what;
    if (!c.wantError.empty()) {
      EXPECT_EQ(j->at("error").at("code"), -32000) << c.what;
      EXPECT_EQ(j->at("error").at("message"), c.wantError) << c.what;
    } else {
      EXPECT_EQ(resultText(*j), c.wantText) << c.what;
      EXPECT_EQ(j->at("result").at("isError"), c.wantIsError) << c.what;
    }
    EXPECT_TRUE(f.broker.requests().empty()) << c.what;
    EXPECT_TRUE(f.audit.records().empty()) << c.what;
  }
  // Without a caller record the gate answers 401.
  McpFixture f;
  // The auth record is cleared after request() builds it, leaving a call with no caller.
  auto req = Call::tool("service_action").request();
  req.auth.reset();
  auto res = send(f, req);
  EXPECT_EQ(res.status, 401);
}

// With actions allowed and a managed service, the call reaches the broker exactly once with the
// service and action as given. This path writes no audit record.
TEST(McpToolsTest, ServiceActionRunsWithoutAuditRecord) {
  McpFixture f;
  f.allowActions();
  f.broker.setAnswer({"restarted", true});
  auto j = parseJson(
      send(
          f,
          Call::tool("service_action", Json{{"service", "nginx"}, {"action", "restart"}}).request())
          .body);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->at("result").at("isError"), false) << *j;
  ASSERT_EQ(f.broker.requests().size(), 1u);
  EXPECT_EQ(f.broker.requests()[0].service, "nginx");
  EXPECT_EQ(f.broker.requests()[0].action, "restart");
  EXPECT_TRUE(f.audit.records().empty());

  // Arguments that do not decode reach the dispatcher as an empty request.
  f.broker.setAnswer({"", true});
  auto bad = parseJson(send(f, Call::tool("service_action", Json{{"service", 5}}).request()).body);
  EXPECT_EQ(bad->at("result").at("isError"), true) << *bad;
  // The broker count staying at one shows the empty request was refused without reaching the
  // broker.
  EXPECT_EQ(f.broker.requests().size(), 1u);
}

// Each of these argument sets gets the same refusal text: absent, null or non-object arguments, a
// port outside 1..65535 or given as text or a fraction, a scope over 1024 bytes or holding a NUL
// byte, and a non-string provider. The runner must record no call.
TEST(McpToolsTest, QueueArgumentsRefusedBeforeAnyProbe) {
  McpFixture f;
  const std::optional<Json> cases[] = {
      std::nullopt,
      Json(nullptr),
      Json::array(),
      Json{{"provider", "redis-streams"}, {"port", 0}},
      Json{{"provider", "redis-streams"}, {"port", 70000}},
      Json{{"provider", "redis-streams"}, {"port", "6379"}},
      Json{{"provider", "redis-streams"}, {"port", 6379.5}},
      Json{{"provider", "redis-streams"}, {"port", 6379}, {"scope", std::string(1025, 's')}},
      Json{{"provider", "redis-streams"}, {"port", 6379}, {"scope", std::string("a\0b", 3)}},
      Json{{"provider", 7}, {"port", 6379}},
  };
  for (const auto& args : cases) {
    // Calling dispatch directly skips the transport, so only the tool's own checks apply.
    auto out = f.toolbox.dispatch("get_queue_health", args);
    EXPECT_EQ(out.text, kInvalidQueueArguments) << (args ? encodeJson(*args) : "absent");
    EXPECT_TRUE(out.isError);
  }
  EXPECT_TRUE(f.runner.calls().empty());
}

// The Name key matches without regard to case, and the provider is trimmed and lowercased. A name
// that is null, blank, or longer than 120 bytes after trimming gets a default equal to the
// normalised provider. Padding spaces are trimmed before the length check, so 120 bytes wrapped in
// spaces is kept.
TEST(McpToolsTest, QueueNamesNormalised) {
  struct Case {
    Json name;
    std::string want;
  };
  const Case cases[] = {
      {Json(nullptr), "rabbitmq"},
      {"   ", "rabbitmq"},
      {" orders ", "orders"},
      {std::string(121, 'n'), "rabbitmq"},
      {" " + std::string(120, 'n') + " ", std::string(120, 'n')},
  };
  for (const auto& c : cases) {
    McpFixture f;
    Json args{{"provider", " RabbitMQ "}, {"port", 5672}, {"Name", c.name}};
    auto out = f.toolbox.dispatch("get_queue_health", args);
    EXPECT_TRUE(out.text.starts_with("{\n  \"id\": ")) << out.text;
    auto record = parseJson(out.text);
    ASSERT_TRUE(record) << out.text;
    EXPECT_EQ(record->at("provider"), "rabbitmq");
    EXPECT_EQ(record->at("name"), c.want);
    EXPECT_EQ(record->at("endpointLabel"), "this server:5672");
    // No rabbitmqctl on the search path: the probe's failure is the tool's.
    EXPECT_EQ(out.isError, record->contains("error")) << out.text;
    // So every case is an error result that still carries the full record.
    EXPECT_TRUE(out.isError);
  }
}

}  // namespace
}  // namespace qv::mcp
