// A toolbox over fakes (no broker tool on the search path, a recording
// privilege broker, one running fixture service) and the requests an
// assistant's client sends, so tests vary one part of an otherwise valid call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "actions/action_dispatch.h"
#include "api/request_auth.h"
#include "mcp/mcp_protocol.h"
#include "mcp/mcp_routes.h"
#include "support/fake_clock.h"
#include "support/fakes/fake_broker_client.h"
#include "support/fakes/fake_runner.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"
#include "unit/metrics/fixture_services.h"

namespace qv::mcp::testing {

// Points the collector's proc root and mount table at paths inside the temp dir and its search
// path at the temp dir itself. The optional probes and database candidates are turned off, so
// collection uses test-controlled paths instead of the host's own.
inline MetricsEnvironment fixtureEnvironment(const qv::testing::TempDir& dir) {
  MetricsEnvironment env;
  env.name = "web1";
  env.procRoot = dir.file("proc");
  env.mountTable = dir.file("none");
  env.searchPath = dir.path();
  env.probeT3 = false;
  env.mysqlCandidates = std::vector<std::string>{};
  return env;
}

// Fields are constructed in declaration order, and later ones hold references to earlier ones.
// caps, actions, collector, prober and toolbox must therefore stay below the members they use.
struct McpFixture {
  qv::testing::FakeClock clock;
  qv::testing::TempDir dir;
  qv::testing::RecordingAuditSink audit;
  qv::testing::FakeBrokerClient broker;
  qv::testing::FakeRunner runner;
  // The fixture has one service, marked true; the tests later see it reported as running and
  // managed.
  qv::testing::FixtureServices services{{{"nginx", true}}};
  std::unique_ptr<platform::ServiceManager> manager = services.manager();
  CapsPolicy caps{audit};
  ActionDispatcher actions{caps, broker, audit};
  MetricsCollector collector{runner, clock, *manager, fixtureEnvironment(dir), {}};
  // The prober's search path is a directory inside the temp dir that holds no queue tool, so every
  // probe fails.
  queues::QueueProber prober{runner, clock, {.searchPath = dir.file("no-tools")}};
  McpToolbox toolbox{collector, prober, actions};

  // Writes a caps file with the first flag on and then loads it. Without this call, service_action
  // answers with the actions-disabled hint and never reaches the broker.
  void allowActions() {
    const Caps on{true, false, false};
    dir.write(kCapsFileName, encodeCapsFile(on));
    caps.load(dir.path(), on);
  }
};

// Every request's _meta must carry the protocol version, which has to match the header, and a
// client capabilities object.
inline Json validMeta() {
  return Json{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
              {"io.modelcontextprotocol/clientCapabilities", Json::object()}};
}

// The request as a stock client of this revision sends it.
struct Call {
  std::string method = "tools/list";
  // The id is spliced into the body as raw JSON text, so a string id must carry its own quotes.
  std::string id = "1";  // JSON text
  std::optional<Json> params = Json{{"_meta", validMeta()}};
  std::vector<api::HttpHeader> headers;
  std::string role = "controller";

  // Sets the three routing headers a tool call needs, with Mcp-Name equal to params.name.
  // Arguments are left out entirely when none are given.
  static Call tool(std::string name, std::optional<Json> arguments = std::nullopt) {
    Call c;
    c.method = "tools/call";
    Json params{{"_meta", validMeta()}, {"name", name}};
    if (arguments) params["arguments"] = *arguments;
    c.params = std::move(params);
    c.headers = {
        {"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", name}};
    return c;
  }
  static Call list() {
    Call c;
    c.headers = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}};
    return c;
  }

  // The body is built by hand so that id can be any JSON text, which the transport must echo in
  // its own spelling.
  std::string body() const {
    std::string b = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":" + encodeJson(method);
    if (params) b += ",\"params\":" + encodeJson(*params);
    return b + "}";
  }

  // An empty rawBody selects the generated body. A Host header is always appended for the origin
  // checks, and the caller record is built from role.
  api::HttpRequest request(std::string rawBody = "") const {
    api::HttpRequest req;
    req.method = "POST";
    req.target = req.path = "/mcp";
    req.headers = headers;
    req.headers.push_back({"Host", "agent.example:8443"});
    req.body = rawBody.empty() ? body() : std::move(rawBody);
    return api::withRequestAuth(req, true, role == "observer", role, "key1");
  }
};

inline api::HttpResponse send(McpFixture& f, api::HttpRequest req) {
  api::HttpResponse res;
  handleMCP(f.toolbox, req, res);
  return res;
}

// The first content block's text of a tool result.
inline std::string resultText(const Json& envelope) {
  return envelope.at("result").at("content").at(0).at("text").get<std::string>();
}

}  // namespace qv::mcp::testing
