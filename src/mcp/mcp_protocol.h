// The stateless Model Context Protocol transport: one POST carries one
// JSON-RPC 2.0 request that repeats the protocol version, the client's
// capabilities and the routing headers itself. These are the checks and
// envelopes, free of any HTTP type, so the route and the fuzz target share
// them; the route (mcp_routes.cpp) reads the headers and writes the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace qv::mcp {

inline constexpr std::string_view kProtocolVersion = "2026-07-28";
inline constexpr std::string_view kServerName = "qvwarden";
inline constexpr int64_t kCacheTtlMs = 60000;
inline constexpr std::string_view kCacheScope = "private";
inline constexpr std::string_view kInstructions =
    "Privacy-bounded host monitoring and fixed, policy-gated service actions. No shell, raw logs, "
    "credentials, or arbitrary file access.";

// JSON-RPC error codes this endpoint answers with.
inline constexpr int kOriginRefused = -32001;
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kUnsupportedVersion = -32022;
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kNotPermitted = -32000;

// The decoded request. `id` holds the id as the JSON text to echo (empty when
// the request has none; "null" for a literal null).
struct RpcRequest {
  std::string jsonrpc;
  std::string id;
  std::string method;
  std::optional<Json> params;  // absent when the request has none
};

// The first JSON value of `body` as a request (other keys ignored, key names
// matched without regard to case, a later duplicate winning); kInvalid when
// it is not JSON or not of the request's shape.
Result<RpcRequest> decodeRpcRequest(std::string_view body);

// The three routing headers, every occurrence of each, in the order received.
struct McpRoutingHeaders {
  std::vector<std::string> protocolVersion;  // "MCP-Protocol-Version"
  std::vector<std::string> method;           // "Mcp-Method"
  std::vector<std::string> name;             // "Mcp-Name"
};

struct McpValidation {
  Json params;          // the decoded params object when valid
  std::string message;  // empty: valid
  int code = 0;         // the JSON-RPC code of a refusal
};

// The per-request checks in their fixed order; the first failure is returned.
McpValidation validateStatelessMCPRequest(const McpRoutingHeaders& headers,
                                          const RpcRequest& request);

// A routing header value: "=?base64?...?=" carries standard Base64 of UTF-8
// text; otherwise printable ASCII without surrounding white space.
std::optional<std::string> decodeMCPHeaderValue(std::string_view text);

// No origin (non-browser clients) or an http(s) origin without path, query,
// fragment or user information whose host name equals the request's Host
// name (ports and schemes are not compared).
bool mcpOriginAllowed(std::string_view origin, std::string_view host);

// The envelopes' bodies, keys in sorted order, with a trailing line feed.
// `id` is JSON text as held by RpcRequest (empty: null). A result that is
// not an object is wrapped as {"value": result}.
std::string rpcSuccessBody(std::string_view id, Json result, std::string_view version);
std::string rpcErrorBody(std::string_view id, int code, std::string_view message,
                         const std::optional<Json>& data = std::nullopt);

// Every object's keys in sorted order, recursively.
Json sortedKeys(const Json& value);

}  // namespace qv::mcp
