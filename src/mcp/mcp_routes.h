// "/mcp": the stateless Model Context Protocol endpoint behind the reading
// authentication wrapper. Any signed caller may list and call the read tools;
// a tool that acts asks for the controller role itself.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "api/request_auth.h"
#include "http/http_types.h"
#include "json/json.h"
#include "mcp/mcp_tools.h"

namespace qv::mcp {

// The success envelope (status 200); `id` as RpcRequest holds it.
void rpcOK(api::HttpResponse& res, std::string_view id, Json result);
// The error envelope with its HTTP status.
void rpcErrStatus(api::HttpResponse& res, std::string_view id, int code, std::string_view message,
                  int status, const std::optional<Json>& data = std::nullopt);

// The route handler: method and origin checks, decoding, validation, dispatch.
void handleMCP(McpToolbox& toolbox, api::HttpRequest& req, api::HttpResponse& res);

// "tools/call" after validation: the gate for every tool that is not a read
// tool, then the tool, answered as a result.
void mcpCall(McpToolbox& toolbox, api::HttpRequest& req, api::HttpResponse& res,
             std::string_view id, const Json& params);

// All three must outlive the server.
std::vector<api::Route> mcpRoutes(MetricsCollector& metrics, queues::QueueProber& queues,
                                  ActionDispatcher& actions, api::AuthServices services);

}  // namespace qv::mcp
