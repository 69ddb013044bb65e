/*
 * Serves the /mcp JSON-RPC endpoint. handleMCP refuses, in order, non-POST requests, disallowed
 * origins, undecodable bodies, malformed envelopes and a mismatched protocol version, then checks
 * the routing headers against the decoded request and dispatches by method. tools/call goes
 * through mcpCall, which reads the tool name and arguments and puts every name that is not a read
 * tool through the mutation gate. It then wraps the toolbox's text in a content array. mcpRoutes
 * registers the handler behind a read-level protected route, so the permission to act is checked
 * only inside mcpCall.
 */
#include "mcp/mcp_routes.h"

#include <memory>

#include "core/build_info.h"
#include "http/http_answers.h"
#include "mcp/mcp_protocol.h"

namespace qv::mcp {
namespace {

// Every value of each routing header is copied, so a repeated header reaches validation as
// separate entries rather than only its first value.
McpRoutingHeaders routingHeaders(const api::HttpRequest& req) {
  McpRoutingHeaders headers;
  auto copy = [&req](std::string_view name, std::vector<std::string>& out) {
    for (std::string_view v : req.headerValues(name)) out.emplace_back(v);
  };
  copy("MCP-Protocol-Version", headers.protocolVersion);
  copy("Mcp-Method", headers.method);
  copy("Mcp-Name", headers.name);
  return headers;
}

}  // namespace

void rpcOK(api::HttpResponse& res, std::string_view id, Json result) {
  // writeJSON's status, type and canonical encoding, with the id spliced in
  // as it was sent.
  api::writeJSON(res, Json::object());
  res.body = rpcSuccessBody(id, std::move(result), kAgentVersion);
}

void rpcErrStatus(api::HttpResponse& res, std::string_view id, int code, std::string_view message,
                  int status, const std::optional<Json>& data) {
  res.status = status;
  res.setHeader("Content-Type", api::kJsonContentType);
  res.body = rpcErrorBody(id, code, message, data);
}

void mcpCall(McpToolbox& toolbox, api::HttpRequest& req, api::HttpResponse& res,
             std::string_view id, const Json& params) {
  std::string name;
  std::optional<Json> arguments;
  {
    Json raw;
    ObjectReader reader(params, DecodeMode::kLenient, "params");
    reader.field("name", name).field("arguments", raw);
    // Presence is checked on its own so that an absent key leaves arguments empty, while a key
    // sent as null is passed on as null.
    const bool present = reader.has("arguments");
    if (reader.finish()) {
      if (present) arguments = std::move(raw);
    } else {
      // After a decode failure the name is empty. It then goes through the gate and, if allowed,
      // the toolbox answers it as an unknown tool instead of running a half-read call.
      name.clear();
    }
  }
  // Every name outside the read tools passes the gate, known or not.
  if (!mcpReadOnlyTool(name)) {
    api::Denial denial = api::mutationDenied(req);
    // A zero status means the caller may act; any other status becomes the HTTP status of a
    // kNotPermitted error, with the denial's message.
    if (denial.status != 0) {
      rpcErrStatus(res, id, kNotPermitted, denial.message, denial.status);
      return;
    }
  }
  McpToolResult out = toolbox.dispatch(name, arguments);
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", std::move(out.text)}});
  // A failing tool still gives an HTTP 200 JSON-RPC result, with its text and isError set; only
  // protocol problems take the error path.
  rpcOK(res, id, Json{{"content", std::move(content)}, {"isError", out.isError}});
}

void handleMCP(McpToolbox& toolbox, api::HttpRequest& req, api::HttpResponse& res) {
  if (req.method != "POST") {
    api::writeError(res, 405, "POST only");
    return;
  }
  // A missing Origin or Host header is passed as an empty string, and mcpOriginAllowed decides
  // what that means.
  if (!mcpOriginAllowed(req.header("Origin").value_or(""), req.header("Host").value_or(""))) {
    rpcErrStatus(res, "", kOriginRefused, "origin not allowed", 403);
    return;
  }
  auto decoded = decodeRpcRequest(req.body);
  if (!decoded) {
    // No id is known before decoding, so this error and the origin refusal carry an empty id.
    rpcErrStatus(res, "", kParseError, "parse error", 400);
    return;
  }
  const RpcRequest& rpc = *decoded;
  if (rpc.jsonrpc != "2.0" || rpc.id.empty() || rpc.method.empty()) {
    rpcErrStatus(res, rpc.id, kInvalidRequest, "invalid request", 400);
    return;
  }
  // An absent or empty version header is accepted. Only a non-empty value that differs is refused,
  // with the supported list in the error data.
  if (auto version = req.header("MCP-Protocol-Version");
      version && !version->empty() && *version != kProtocolVersion) {
    rpcErrStatus(res, rpc.id, kUnsupportedVersion, "unsupported MCP protocol version", 400,
                 Json{{"requested", *version}, {"supported", Json::array({kProtocolVersion})}});
    return;
  }
  McpValidation valid = validateStatelessMCPRequest(routingHeaders(req), rpc);
  if (!valid.message.empty()) {
    rpcErrStatus(res, rpc.id, valid.code, valid.message, 400);
    return;
  }
  if (rpc.method == "tools/call") {
    mcpCall(toolbox, req, res, rpc.id, valid.params);
  } else if (rpc.method == "tools/list") {
    rpcOK(res, rpc.id,
          Json{{"tools", mcpTools()}, {"ttlMs", kCacheTtlMs}, {"cacheScope", kCacheScope}});
  } else if (rpc.method == "server/discover") {
    rpcOK(res, rpc.id,
          Json{{"supportedVersions", Json::array({kProtocolVersion})},
               {"capabilities", Json{{"tools", Json::object()}}},
               {"instructions", kInstructions},
               {"ttlMs", kCacheTtlMs},
               {"cacheScope", kCacheScope}});
  } else {
    // Any other method gets JSON-RPC method-not-found with HTTP 404, and the method name is echoed
    // in the message.
    rpcErrStatus(res, rpc.id, kMethodNotFound, "method not found: " + rpc.method, 404);
  }
}

std::vector<api::Route> mcpRoutes(MetricsCollector& metrics, queues::QueueProber& queues,
                                  ActionDispatcher& actions, api::AuthServices services) {
  // One toolbox is shared through the lambda's capture, so it lives as long as the route; the
  // three services it refers to must outlive both.
  auto toolbox = std::make_shared<McpToolbox>(metrics, queues, actions);
  return {api::protectedRoute(
      "/mcp",
      [toolbox](api::HttpRequest& req, api::HttpResponse& res) { handleMCP(*toolbox, req, res); },
      api::RouteAccess::kRead, services)};
}

}  // namespace qv::mcp
