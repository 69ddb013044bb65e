// The assistant endpoint "/mcp" end to end: the running agent over real TLS
// with every request signed. First the transport's refusals as a raw client
// sees them; then a stock MCP client (Node.js, pinned in mcp_client/) lists
// and calls the four tools: metrics, services, a real Redis and RabbitMQ, and
// a service action that is refused to an observer, refused by policy, and
// then restarts a private nginx through the root broker without an audit
// record.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "api/request_signing.h"
#include "json/json.h"
#include "support/agent_process.h"
#include "support/broker_stand_in.h"
#include "support/controller_session.h"
#include "support/prerequisite.h"
#include "support/private_service.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"
#include "support/tls_test_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::readWholeFile;

const std::string kToken = "mcp-e2e-token-0123456789abcdef";
// Only PATH is put in the environment of the children started here, so tools resolve from these
// system directories.
const std::string kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Scripts and the run directory come from build-time macros; kRunDir holds one subdirectory per
// shared fixture service, each with a port file.
const std::string kScripts = QV_SERVICES_SCRIPTS;
const std::string kRunDir = QV_SERVICES_RUN_DIR;
const std::string kClientDir = kScripts + "/mcp_client";

// args starts with the script path; bash runs it with a 60-second limit.
ProcessResult script(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/bash"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::runProcess(argv, {"PATH=" + kSystemPath}, 60s);
}

// Returns 0 when the file is missing, its content does not parse to a positive number (atol gives
// 0 for text), or kill with signal 0 fails, so any nonzero result is a process that exists and can
// be signalled.
pid_t pidFrom(const std::string& pidFile) {
  if (!std::filesystem::exists(pidFile)) return 0;
  pid_t pid = static_cast<pid_t>(std::atol(readWholeFile(pidFile).c_str()));
  return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
}

// 0 when the fixture has no port file, which the test reads as that fixture not running.
int fixturePort(const std::string& service) {
  const std::string file = kRunDir + "/" + service + "/port";
  return std::filesystem::exists(file) ? std::atoi(readWholeFile(file).c_str()) : 0;
}

// Two lowercase digits per byte, high nibble first: byte 171 gives 171 >> 4 = 10 ('a') and 171 &
// 15 = 11 ('b'), so "ab".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class McpAgent : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so dir must come before state and nginxDir, which
  // call dir.file.
  testing::TempDir dir;
  std::string state = dir.file("state");
  std::string nginxDir = dir.file("nginx");
  // Init scripts run only from a directory no one but root can change.
  std::string initDir = kRunDir + "/mcp-init";
  // Reset in TearDown only after the agent has been stopped.
  std::unique_ptr<testing::BrokerWithStandIns> broker;
  std::unique_ptr<testing::AgentProcess> agent;
  // Filled in SetUp once the agent is ready; the tests dereference them without checking.
  std::optional<api::SigningKey> controller;
  std::optional<api::SigningKey> observer;

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    if (::geteuid() != 0) GTEST_SKIP() << "the broker runs as root only";
    if (!std::filesystem::exists("/usr/sbin/nginx")) QV_MISSING_PREREQUISITE("nginx is not installed");
    // nginx starts first because init_dir.sh is given its directory and the second test later
    // reads its pid file.
    ProcessResult nginx = script({kScripts + "/nginx.sh", "start", nginxDir});
    ASSERT_EQ(nginx.status, 0) << nginx.out << nginx.err;
    // The init scripts go under the shared run directory, and the same path is passed to both the
    // broker and the agent through QVWARDEN_INIT_DIR.
    ProcessResult init =
        script({kScripts + "/init_dir.sh", initDir, nginxDir, dir.file("no-redis")});
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    broker =
        testing::BrokerWithStandIns::start(dir.file("broker"), {"QVWARDEN_INIT_DIR=" + initDir});
    ASSERT_TRUE(broker->ready()) << broker->error();
    // Actions may be allowed (the ceiling) but are off until a controller turns them on.
    agent = std::make_unique<testing::AgentProcess>(
        testing::AgentSettings{.state = state,
                               .token = kToken,
                               .env = {"QVWARDEN_INITCAPS=actions", broker->socketVariable(),
                                       "QVWARDEN_INIT_DIR=" + initDir}});
    // The agent is given the broker's socket variable so that service actions reach nginx through
    // the broker; a failed start shows the agent's stderr.
    ASSERT_TRUE(agent->ready()) << agent->process().err();
    controller = *api::SigningKey::generate();
    observer = *api::SigningKey::generate();
    // No key exists yet, so the controller is enrolled with the bearer token; once it is, the
    // observer is enrolled with a request the controller signs.
    auto first = send("POST /keys HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer " + kToken +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(enrolment(*controller, "controller").size()) +
                      "\r\nConnection: close\r\n\r\n" + enrolment(*controller, "controller"));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    auto second = call(*controller, "POST", "/keys", enrolment(*observer, "observer"));
    ASSERT_EQ(second->status, 200) << second->body;
  }

  // Also runs after a SetUp that stopped partway, hence the null check on agent; the stop result
  // and the nginx stop status are ignored.
  void TearDown() override {
    if (agent) (void)agent->stop();
    broker.reset();
    (void)script({kScripts + "/nginx.sh", "stop", nginxDir});
    // endProcessesUnder returns how many processes it had to end under those paths; any count
    // above zero fails the test.
    EXPECT_EQ(testing::endProcessesUnder({dir.path(), initDir}), 0u)
        << "a private server outlived the test";
    std::error_code ignored;
    // The init directory sits outside the temp directory, so it is removed here; errors are
    // swallowed.
    std::filesystem::remove_all(initDir, ignored);
  }

  // Built by string concatenation with the role used as both label and role, so role must not
  // contain a quote or backslash.
  static std::string enrolment(const api::SigningKey& key, const std::string& role) {
    return R"({"publicKeyBase64":")" + api::base64Encode(key.publicKey()) + R"(","label":")" +
           role + R"(","role":")" + role + "\"}";
  }

  // nullopt when the connection or the write fails; otherwise whatever readResponse returns.
  std::optional<testing::RawResponse> send(const std::string& request) {
    auto c = testing::TlsTestClient::connect(agent->port());
    if (!c || !c->send(request)) return std::nullopt;
    return c->readResponse();
  }

  // One signed request with the extra header lines given ("Name: value\r\n"...).
  std::optional<testing::RawResponse> call(const api::SigningKey& key, const std::string& method,
                                           const std::string& target, const std::string& body,
                                           const std::string& extraHeaders = "") {
    // The signature covers method, target and body; the result of signRequest is dereferenced
    // unchecked, and extraHeaders must end each line with CRLF because it is spliced in before
    // Content-Type.
    auto h = api::signRequest(key, method, target, body, std::time(nullptr), api::randomNonce());
    return send(
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(agent->port()) +
        "\r\nX-Qv-Key: " + h->keyID + "\r\nX-Qv-Timestamp: " + h->timestamp +
        "\r\nX-Qv-Nonce: " + h->nonce + "\r\nX-Qv-Sign: " + h->signature + "\r\n" + extraHeaders +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body);
  }

  // The stock client run once with `key`: the tool names it listed and each call's result.
  Json runClient(const api::SigningKey& key, const Json& calls) {
    // The seed file is named by key ID, so the controller and observer seeds do not overwrite each
    // other; plan.json is rewritten on every run.
    const std::string seedFile = dir.file("seed-" + key.keyID());
    dir.write("seed-" + key.keyID(), hex(key.seed()), 0600);
    Json plan{{"port", agent->port()},
              {"fingerprint", agent->fingerprint()},
              {"seedFile", seedFile},
              {"calls", calls}};
    dir.write("plan.json", encodeJson(plan), 0600);
    // If the client prints something that is not JSON, a null Json is returned, and callers'
    // is_object assertions fail.
    ProcessResult r =
        testing::runProcess({nodeBinary(), kClientDir + "/mcp_call.mjs", dir.file("plan.json")},
                            {"PATH=" + kSystemPath}, 120s);
    EXPECT_EQ(r.status, 0) << r.err;
    auto out = parseJson(r.out);
    EXPECT_TRUE(out) << r.out << r.err;
    if (!out) return nullptr;
    EXPECT_FALSE(out->contains("connectError")) << r.out;
    return *out;
  }

  // Empty when neither path exists, which makes the second test skip as a missing prerequisite.
  static std::string nodeBinary() {
    for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
      if (std::filesystem::exists(p)) return p;
    return "";
  }
};

// id is inserted as raw JSON text, so a string id must be passed quoted ("\"L1\"") and a number
// bare ("7").
std::string mcpBody(const std::string& id, const std::string& method, const Json& params) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" +
         encodeJson(params) + "}";
}

// The _meta protocol version must agree with the MCP-Protocol-Version header for a request to be
// accepted, as the "empty params" case shows.
Json meta() {
  return Json{{"_meta",
               {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                {"io.modelcontextprotocol/clientCapabilities", Json::object()}}}};
}

TEST_F(McpAgent, TransportRefusalsOverSignedTls) {
  Json callParams = meta();
  callParams["name"] = "get_metrics";
  const std::string list = mcpBody("\"L1\"", "tools/list", meta());
  const std::string toolCall = mcpBody("7", "tools/call", callParams);
  const std::string v = "MCP-Protocol-Version: 2026-07-28\r\n";
  // code 0 means a result is expected; otherwise code and message must match the error object, and
  // id is the JSON text of the echoed id.
  struct Case {
    const char* what;
    std::string method;
    std::string headers;
    std::string body;
    int status;
    int code;  // 0: a result
    std::string message;
    std::string id;
  };
  // The cases where id is null are the origin refusal, an unparsable body and bodies without a
  // usable id; the others echo the request's id even when refused. An Origin on another port is
  // accepted, one with a path is refused, and the Base64-encoded Mcp-Name must give the same
  // result as the plain name.
  const Case cases[] = {
      {"list", "POST", v + "Mcp-Method: tools/list\r\n", list, 200, 0, "", "\"L1\""},
      {"origin on another port", "POST",
       v + "Mcp-Method: tools/list\r\nOrigin: https://127.0.0.1:1\r\n", list, 200, 0, "", "\"L1\""},
      {"origin with a path", "POST",
       v + "Mcp-Method: tools/list\r\nOrigin: https://127.0.0.1/app\r\n", list, 403, -32001,
       "origin not allowed", "null"},
      {"not JSON", "POST", v, "[]", 400, -32700, "parse error", "null"},
      {"notification", "POST", v, R"({"jsonrpc":"2.0","method":"tools/list"})", 400, -32600,
       "invalid request", "null"},
      {"older version", "POST", "MCP-Protocol-Version: 2025-06-18\r\n", list, 400, -32022,
       "unsupported MCP protocol version", "\"L1\""},
      {"no version header", "POST", "Mcp-Method: tools/list\r\n", list, 400, -32020,
       "missing MCP-Protocol-Version header", "\"L1\""},
      {"two method headers", "POST", v + "Mcp-Method: tools/list\r\nMcp-Method: tools/list\r\n",
       list, 400, -32020, "duplicate Mcp-Method header", "\"L1\""},
      {"no params", "POST", v + "Mcp-Method: tools/list\r\n",
       R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", 400, -32602,
       "request params are missing or malformed", "null"},
      {"empty params", "POST", v + "Mcp-Method: tools/list\r\n",
       mcpBody("1", "tools/list", Json::object()), 400, -32602,
       "request _meta protocol version is missing or does not match the header", "1"},
      {"tool name missing", "POST", v + "Mcp-Method: tools/call\r\n",
       mcpBody("7", "tools/call", meta()), 400, -32602, "tool name is missing", "7"},
      {"plain name", "POST", v + "Mcp-Method: tools/call\r\nMcp-Name: get_metrics\r\n", toolCall,
       200, 0, "", "7"},
      {"Base64 name", "POST",
       v + "Mcp-Method: tools/call\r\nMcp-Name: =?base64?Z2V0X21ldHJpY3M=?=\r\n", toolCall, 200, 0,
       "", "7"},
      {"name on a list", "POST", v + "Mcp-Method: tools/list\r\nMcp-Name: x\r\n", list, 400, -32020,
       "Mcp-Name is not valid for this request method", "\"L1\""},
      {"initialize", "POST", v + "Mcp-Method: initialize\r\n", mcpBody("2", "initialize", meta()),
       404, -32601, "method not found: initialize", "2"},
  };
  // Every case is signed by the observer, so all of these succeed or fail on MCP rules alone; each
  // answer must be JSON.
  for (const auto& c : cases) {
    auto res = call(*observer, c.method, "/mcp", c.body, c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    EXPECT_EQ(res->header("Content-Type"), "application/json") << c.what;
    auto j = parseJson(res->body);
    ASSERT_TRUE(j) << c.what << ": " << res->body;
    EXPECT_EQ(encodeJson(j->at("id")), c.id) << c.what;
    if (c.code == 0) {
      EXPECT_TRUE(j->contains("result")) << c.what;
    } else {
      EXPECT_EQ(j->at("error").at("code"), c.code) << c.what;
      EXPECT_EQ(j->at("error").at("message"), c.message) << c.what;
    }
  }
  // A GET is refused with a plain-text 405 body, not a JSON-RPC error.
  auto get = call(*observer, "GET", "/mcp", "");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "POST only\n");
  // No X-Qv headers: signature checking refuses it with 401 before any MCP handling.
  auto unsignedCall =
      send("POST /mcp HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  ASSERT_TRUE(unsignedCall);
  EXPECT_EQ(unsignedCall->status, 401);
}

TEST_F(McpAgent, StockClientCallsTheFourTools) {
  // Skips unless a node binary and the pinned client package are both present.
  if (nodeBinary().empty() ||
      !std::filesystem::exists(kClientDir + "/node_modules/@modelcontextprotocol/client"))
    QV_MISSING_PREREQUISITE("Node.js 20 or the pinned MCP client is not installed (scripts/setup.sh)");
  // Order matters: the listed tool names are compared as an ordered JSON array.
  const std::vector<std::string> wantTools = {"get_metrics", "service_status", "get_queue_health",
                                              "service_action"};
  // Sent three times: by the observer, by the controller with actions off, and by the controller
  // with actions on.
  const Json restart = {{"name", "service_action"},
                        {"arguments", {{"service", "nginx"}, {"action", "restart"}}}};

  // Reads, and the action refused to an observer.
  Json calls = Json::array(
      {Json{{"name", "get_metrics"}}, Json{{"name", "service_status"}},
       Json{{"name", "get_queue_health"}, {"arguments", {{"provider", "rabbitmq"}, {"port", 0}}}},
       restart});
  // A Redis of this test's own (see PrivateService).
  testing::PrivateService redisServer(kScripts + "/redis.sh", dir.file("redis"));
  // Results are positional: 0 metrics, 1 services, 2 the port-0 RabbitMQ call, 3 the refused
  // restart, then the Redis call and the RabbitMQ call, each only if its server is up.
  const int redisPort = redisServer.port();
  if (redisPort > 0) {
    const std::string cli = "/usr/bin/redis-cli";
    // Prepends the client path, host and port to each command.
    auto redis = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {cli, "-h", "127.0.0.1", "-p", std::to_string(redisPort)});
      return testing::runProcess(args, {"PATH=" + kSystemPath}, 10s);
    };
    (void)redis({"DEL", "mcp-orders"});
    ASSERT_EQ(redis({"XADD", "mcp-orders", "*", "a", "1"}).status, 0);
    ASSERT_EQ(redis({"XADD", "mcp-orders", "*", "a", "2"}).status, 0);
    // The group starts from "0" and consumer c1 reads one entry, leaving one entry delivered and
    // one not yet read.
    ASSERT_EQ(redis({"XGROUP", "CREATE", "mcp-orders", "billing", "0"}).status, 0);
    ASSERT_EQ(
        redis({"XREADGROUP", "GROUP", "billing", "c1", "COUNT", "1", "STREAMS", "mcp-orders", ">"})
            .status,
        0);
    calls.push_back(
        Json{{"name", "get_queue_health"},
             {"arguments",
              {{"provider", "redis-streams"}, {"port", redisPort}, {"scope", "mcp-orders"}}}});
  }
  const int rabbitPort = fixturePort("rabbitmq");
  if (rabbitPort > 0) {
    ProcessResult seeded =
        script({kScripts + "/rabbitmq.sh", "seed", kRunDir + "/rabbitmq", "mcp-jobs", "2"});
    ASSERT_EQ(seeded.status, 0) << seeded.out << seeded.err;
    // Provider is padded and mixed-case and name is blank; the checks below expect provider
    // "rabbitmq" and name "rabbitmq".
    calls.push_back(
        Json{{"name", "get_queue_health"},
             {"arguments", {{"provider", " RabbitMQ "}, {"port", rabbitPort}, {"name", "   "}}}});
  }
  // One client run carries every call, so the tool list and all results come from a single
  // session.
  Json asObserver = runClient(*observer, calls);
  ASSERT_TRUE(asObserver.is_object());
  EXPECT_EQ(asObserver.at("tools"), Json(wantTools));
  const Json& results = asObserver.at("results");
  ASSERT_EQ(results.size(), calls.size()) << asObserver;

  // Parses the first content item's text as JSON; the optional is empty when the text is not JSON.
  auto text = [](const Json& result) {
    return parseJson(result.at("content").at(0).at("text").get<std::string>());
  };
  auto metrics = text(results[0]);
  ASSERT_TRUE(metrics) << results[0];
  // The metrics record must have exactly 18 top-level fields, with no host name and no disk mount
  // points.
  EXPECT_EQ(metrics->size(), 18u) << *metrics;
  EXPECT_FALSE(metrics->contains("name"));
  for (const auto& disk : metrics->at("disks")) EXPECT_FALSE(disk.contains("mount")) << disk;
  // encodeJson of a boolean yields "true", so this checks that upInterfaces is a number.
  EXPECT_EQ(encodeJson(metrics->at("net").at("upInterfaces").is_number()), "true");
  EXPECT_EQ(results[0].at("isError"), false);
  auto services = text(results[1]);
  ASSERT_TRUE(services) << results[1];
  EXPECT_TRUE(services->at("services").is_array());
  // Port 0 is refused as a tool error with isError true, not as a protocol error.
  EXPECT_EQ(results[2].at("content").at(0).at("text"), "invalid queue monitor arguments");
  EXPECT_EQ(results[2].at("isError"), true);
  // The client raises the HTTP refusal with its status and body.
  const Json& refused = results[3];
  // The observer's restart is refused at the HTTP level, so the client reports an error instead of
  // a tool result.
  ASSERT_TRUE(refused.contains("error")) << refused;
  const std::string refusal = encodeJson(refused.at("error"));
  EXPECT_NE(refusal.find("403"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("controller role required"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("-32000"), std::string::npos) << refusal;
  // Starts after the four fixed results and advances only when the Redis call was added.
  size_t next = 4;
  if (redisPort > 0) {
    auto record = text(results[next]);
    ASSERT_TRUE(record) << results[next];
    EXPECT_EQ(results[next].at("isError"), false) << *record;
    EXPECT_EQ(record->at("provider"), "redis-streams");
    EXPECT_EQ(record->at("endpointLabel"), "this server:" + std::to_string(redisPort));
    EXPECT_NE(encodeJson(record->at("entities")).find("mcp-orders"), std::string::npos) << *record;
    ++next;
  } else {
    std::cout << "[ info ] no Redis fixture: the Redis call is left out\n";
  }
  if (rabbitPort > 0) {
    auto record = text(results[next]);
    ASSERT_TRUE(record) << results[next];
    EXPECT_EQ(record->at("provider"), "rabbitmq");
    EXPECT_EQ(record->at("name"), "rabbitmq");
    EXPECT_EQ(record->at("endpointLabel"), "this server:" + std::to_string(rabbitPort));
    EXPECT_NE(encodeJson(record->at("entities")).find("mcp-jobs"), std::string::npos) << *record;
  } else {
    std::cout << "[ info ] no RabbitMQ fixture: the RabbitMQ call is left out\n";
  }

  // A controller while actions are off: the policy's answer as a tool failure.
  const pid_t nginxBefore = pidFrom(nginxDir + "/nginx.pid");
  // The master pid before any restart attempt; the refused attempt below must not be what changes
  // it.
  ASSERT_GT(nginxBefore, 0);
  // With actions still off, the policy refusal comes back as a tool result with isError true.
  Json off = runClient(*controller, Json::array({restart}));
  ASSERT_TRUE(off.is_object());
  EXPECT_EQ(off.at("results").at(0).at("content").at(0).at("text"),
            "actions are disabled — enable Allow actions first");
  EXPECT_EQ(off.at("results").at(0).at("isError"), true);

  // Actions on: the real nginx restarts through the broker, and nothing is audited for it.
  auto caps = call(*controller, "POST", "/caps", R"({"allowActions":true})");
  // The signed POST to /caps turns actions on for the next client run.
  ASSERT_TRUE(caps);
  ASSERT_EQ(caps->status, 200) << caps->body;
  Json on = runClient(*controller, Json::array({restart}));
  ASSERT_TRUE(on.is_object());
  EXPECT_EQ(on.at("results").at(0).at("isError"), false) << on;
  // A restart gives nginx a new master pid; polled every 200 ms for up to 20 s.
  EXPECT_TRUE(testing::eventually(
      [&] {
        pid_t now = pidFrom(nginxDir + "/nginx.pid");
        return now > 0 && now != nginxBefore;
      },
      20s, 200ms))
      << "nginx master pid did not change";
  // A restart made through this tool must leave no service_action audit record.
  EXPECT_TRUE(testing::auditRecords(state, "service_action").empty());
}

}  // namespace
}  // namespace qv
