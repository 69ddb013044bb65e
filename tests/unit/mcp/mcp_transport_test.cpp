/*
 * Checks the HTTP transport in front of the tools. It covers how a POST's origin, body, routing
 * headers and _meta are refused and with which JSON-RPC code, the Mcp-Name header and its encoded
 * form, id echoing, and the tools/list and server/discover envelopes. Each table case starts from
 * a valid list call and changes one part, so the error seen is the check that part fails.
 * decodeMCPHeaderValue and mcpOriginAllowed are also tested directly against their own tables.
 */
#include <gtest/gtest.h>

#include "core/build_info.h"
#include "core/text.h"

#include "unit/mcp/mcp_fixture.h"

namespace qv::mcp {
namespace {

using testing::Call;
using testing::McpFixture;
using testing::send;

// Removes every header whose name matches without regard to ASCII case, then adds one with the
// given value, or none when value is nullopt. This lets a case replace or drop a header the Call
// already set.
void setHeader(Call& c, const std::string& name, std::optional<std::string> value) {
  std::erase_if(c.headers, [&](const api::HttpHeader& h) { return equalFoldAscii(h.name, name); });
  if (value) c.headers.push_back({name, *value});
}

// Every refusal is JSON with jsonrpc 2.0, a code and a message. The id is null after a parse error
// or when none was sent, and is echoed otherwise. Only -32022 carries data. A _meta version that
// is text but differs from the header gets -32020, while an absent or non-text one gets -32602.
TEST(McpTransportTest, RefusalsInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(Call&)> change;
    std::string rawBody;  // replaces the call's body when set
    int status;
    int code;
    std::string message;
    std::string id;  // JSON text as echoed
  };
  // The prefix of the namespaced _meta keys the cases edit. clientInfo may be left out, but if
  // present it is refused when null, when its version is empty, or when its name is 257 bytes
  // long.
  const std::string meta = "io.modelcontextprotocol/";
  const Case cases[] = {
      {"origin on another host",
       [](Call& c) {
         // The Origin must name the request's own host, with no path, user information or other
         // scheme. A mismatch is refused with 403 and -32001 before the body is read, so the id is
         // null.
         c.headers.push_back({"Origin", "https://evil.example"});
       },
       "", 403, -32001, "origin not allowed", "null"},
      {"origin with a path",
       [](Call& c) {
         c.headers.push_back({"Origin", "https://agent.example/app"});
       },
       "", 403, -32001, "origin not allowed", "null"},
      {"origin with user information",
       [](Call& c) {
         c.headers.push_back({"Origin", "https://u@agent.example"});
       },
       "", 403, -32001, "origin not allowed", "null"},
      {"origin of another scheme",
       [](Call& c) {
         c.headers.push_back({"Origin", "ftp://agent.example"});
       },
       "", 403, -32001, "origin not allowed", "null"},
      {"array body", nullptr, "[]", 400, -32700, "parse error", "null"},
      {"not JSON", nullptr, "hello", 400, -32700, "parse error", "null"},
      {"nested past the decoder's bound", nullptr,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":)" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       400, -32700, "parse error", "null"},
      {"method not text", nullptr, R"({"jsonrpc":"2.0","id":3,"method":5})", 400, -32700,
       "parse error", "null"},
      {"notification without id", nullptr, R"({"jsonrpc":"2.0","method":"tools/list"})", 400,
       -32600, "invalid request", "null"},
      {"old JSON-RPC", nullptr, R"({"jsonrpc":"1.0","id":7,"method":"tools/list"})", 400, -32600,
       "invalid request", "7"},
      {"empty method", nullptr, R"({"jsonrpc":"2.0","id":"L1","method":""})", 400, -32600,
       "invalid request", "\"L1\""},
      {"older protocol header", [](Call& c) { setHeader(c, "MCP-Protocol-Version", "2025-06-18"); },
       "", 400, -32022, "unsupported MCP protocol version", "1"},
      {"no protocol header", [](Call& c) { setHeader(c, "MCP-Protocol-Version", std::nullopt); },
       "", 400, -32020, "missing MCP-Protocol-Version header", "1"},
      {"two protocol headers",
       [](Call& c) {
         // A second protocol header differing only in name case counts as a duplicate.
         c.headers.push_back({"mcp-protocol-version", "2026-07-28"});
       },
       "", 400, -32020, "duplicate MCP-Protocol-Version header", "1"},
      {"two method headers",
       [](Call& c) {
         // Duplicates are refused even when the values agree. The Mcp-Method value must also equal
         // the method exactly, case included, as the Tools/List case shows.
         c.headers.push_back({"Mcp-Method", "tools/list"});
       },
       "", 400, -32020, "duplicate Mcp-Method header", "1"},
      {"two name headers",
       [](Call& c) {
         // Two extra Mcp-Name headers on a list call report the duplicate, not the name's presence
         // on a list, so duplicate checks come first.
         c.headers.push_back({"Mcp-Name", "a"});
         c.headers.push_back({"Mcp-Name", "a"});
       },
       "", 400, -32020, "duplicate Mcp-Name header", "1"},
      {"no method header", [](Call& c) { setHeader(c, "Mcp-Method", std::nullopt); }, "", 400,
       -32020, "Mcp-Method header is missing or does not match the request method", "1"},
      {"method header of another case", [](Call& c) { setHeader(c, "Mcp-Method", "Tools/List"); },
       "", 400, -32020, "Mcp-Method header is missing or does not match the request method", "1"},
      {"no params", [](Call& c) { c.params.reset(); }, "", 400, -32602,
       "request params are missing or malformed", "1"},
      {"params not an object", [](Call& c) { c.params = Json::array(); }, "", 400, -32602,
       "request params are missing or malformed", "1"},
      {"params without _meta", [](Call& c) { c.params = Json::object(); }, "", 400, -32602,
       "request _meta protocol version is missing or does not match the header", "1"},
      {"_meta version not text",
       [&](Call& c) { (*c.params)["_meta"][meta + "protocolVersion"] = 20260728; }, "", 400, -32602,
       "request _meta protocol version is missing or does not match the header", "1"},
      {"_meta version differs",
       [&](Call& c) { (*c.params)["_meta"][meta + "protocolVersion"] = "2025-06-18"; }, "", 400,
       -32020, "request _meta protocol version is missing or does not match the header", "1"},
      {"no capabilities", [&](Call& c) { (*c.params)["_meta"].erase(meta + "clientCapabilities"); },
       "", 400, -32602, "request _meta client capabilities are missing or malformed", "1"},
      {"capabilities not an object",
       [&](Call& c) { (*c.params)["_meta"][meta + "clientCapabilities"] = true; }, "", 400, -32602,
       "request _meta client capabilities are missing or malformed", "1"},
      {"client information with empty version",
       [&](Call& c) {
         (*c.params)["_meta"][meta + "clientInfo"] = Json{{"name", "n"}, {"version", ""}};
       },
       "", 400, -32602, "request _meta client information is malformed", "1"},
      {"client information with a 257-byte name",
       [&](Call& c) {
         (*c.params)["_meta"][meta + "clientInfo"] =
             Json{{"name", std::string(257, 'n')}, {"version", "1"}};
       },
       "", 400, -32602, "request _meta client information is malformed", "1"},
      {"client information null",
       [&](Call& c) { (*c.params)["_meta"][meta + "clientInfo"] = nullptr; }, "", 400, -32602,
       "request _meta client information is malformed", "1"},
      {"name header on a list",
       [](Call& c) {
         // A single Mcp-Name on tools/list is refused, because only tool calls carry a name.
         c.headers.push_back({"Mcp-Name", "get_metrics"});
       },
       "", 400, -32020, "Mcp-Name is not valid for this request method", "1"},
      {"initialize",
       [](Call& c) {
         // initialize is answered as an unknown method, with 404 and -32601.
         c.method = "initialize";
         setHeader(c, "Mcp-Method", "initialize");
       },
       "", 404, -32601, "method not found: initialize", "1"},
  };
  // One fixture serves every case; none of them reaches the broker or changes caps.
  McpFixture f;
  for (const auto& c : cases) {
    Call call = Call::list();
    if (c.change) c.change(call);
    auto res = send(f, call.request(c.rawBody));
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    // Refusals are JSON even when the body was never parsed; only the non-POST answer is plain
    // text.
    EXPECT_EQ(res.header("Content-Type"), "application/json") << c.what;
    auto j = parseJson(res.body);
    ASSERT_TRUE(j) << c.what << ": " << res.body;
    EXPECT_EQ(j->at("error").at("code"), c.code) << c.what;
    EXPECT_EQ(j->at("error").at("message"), c.message) << c.what;
    // The id is compared as encoded text, so 1 and "1" stay distinct.
    EXPECT_EQ(encodeJson(j->at("id")), c.id) << c.what;
    EXPECT_EQ(j->at("jsonrpc"), "2.0") << c.what;
    EXPECT_EQ(j->at("error").contains("data"), c.code == -32022) << c.what;
  }
}

// A tool call's Mcp-Name must equal params.name exactly. A different case, a trailing space or no
// header at all is refused with -32020. The base64 form is decoded before comparing: the first
// encoded value is accepted, and the second, per its case name, encodes another tool.
TEST(McpTransportTest, ToolCallRoutingHeader) {
  struct Case {
    const char* what;
    std::optional<std::string> header;
    bool accepted;
  };
  const Case cases[] = {
      {"plain", "get_metrics", true},
      {"Base64", "=?base64?Z2V0X21ldHJpY3M=?=", true},
      {"Base64 of another name", "=?base64?c2VydmljZV9zdGF0dXM=?=", false},
      {"trailing space", "get_metrics ", false},
      {"missing", std::nullopt, false},
      {"another case", "GET_METRICS", false},
  };
  McpFixture f;
  for (const auto& c : cases) {
    Call call = Call::tool("get_metrics");
    setHeader(call, "Mcp-Name", c.header);
    auto res = send(f, call.request());
    auto j = parseJson(res.body);
    ASSERT_TRUE(j) << res.body;
    if (c.accepted) {
      EXPECT_EQ(res.status, 200) << c.what << ": " << res.body;
      EXPECT_EQ(j->at("result").at("isError"), false) << c.what;
    } else {
      EXPECT_EQ(res.status, 400) << c.what;
      EXPECT_EQ(j->at("error").at("code"), -32020) << c.what;
      EXPECT_EQ(j->at("error").at("message"),
                "Mcp-Name header is missing, malformed, or does not match the request")
          << c.what;
    }
  }
  // A params.name that is null, empty or not a string is refused with -32602 as a missing tool
  // name. That check wins even though the header still names get_metrics.
  for (Json name : {Json(nullptr), Json(""), Json(7)}) {
    Call call = Call::tool("get_metrics");
    (*call.params)["name"] = name;
    auto j = parseJson(send(f, call.request()).body);
    EXPECT_EQ(j->at("error").at("code"), -32602) << name;
    EXPECT_EQ(j->at("error").at("message"), "tool name is missing") << name;
  }
}

// Any method other than POST gets 405 with a plain-text body rather than a JSON-RPC error.
TEST(McpTransportTest, NonPostIsPlainText) {
  McpFixture f;
  auto req = Call::list().request();
  req.method = "GET";
  auto res = send(f, req);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "POST only\n");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
}

// The -32022 data names the requested version and the list of supported ones. The response keys
// come out sorted, and a newline ends the body.
TEST(McpTransportTest, UnsupportedVersionNamesBoth) {
  McpFixture f;
  Call call = Call::list();
  setHeader(call, "MCP-Protocol-Version", "2025-06-18");
  EXPECT_EQ(
      send(f, call.request()).body,
      R"({"error":{"code":-32022,"data":{"requested":"2025-06-18","supported":["2026-07-28"]},)"
      R"("message":"unsupported MCP protocol version"},"id":1,"jsonrpc":"2.0"})"
      "\n");
}

TEST(McpTransportTest, IdEchoedAsSent) {
  McpFixture f;
  for (std::string id : {"7", "\"L1\"", "null", "7.50", "1e2", "-0", "\"a\\u004c\""}) {
    Call call = Call::list();
    call.id = id;
    auto res = send(f, call.request());
    ASSERT_EQ(res.status, 200) << id << ": " << res.body;
    const std::string want = id == "\"a\\u004c\"" ? "\"aL\"" : id;
    EXPECT_TRUE(res.body.starts_with("{\"id\":" + want + ",\"jsonrpc\":\"2.0\",\"result\":"))
        << res.body;
  }
  // Key names match without regard to case; the last duplicate wins.
  auto res =
      send(f, Call::list().request(
                  R"({"jsonrpc":"2.0","id":1,"ID":2.0,"method":"tools/list","params":{"_meta":)" +
                  encodeJson(testing::validMeta()) + "}}"));
  // The echoed 2.0 keeps its decimal point.
  EXPECT_TRUE(res.body.starts_with("{\"id\":2.0,")) << res.body;
}

// Text after the first complete JSON value is ignored, even when it is itself broken. An Origin
// still passes with any port, a host differing only in case, or a bare trailing slash, but a query
// string gets it refused.
TEST(McpTransportTest, FirstValueOnlyAndOriginPorts) {
  McpFixture f;
  Call call = Call::list();
  EXPECT_EQ(send(f, call.request(call.body() + "{\"trailing\":")).status, 200);
  call.headers.push_back({"Origin", "http://AGENT.example:3000"});
  EXPECT_EQ(send(f, call.request()).status, 200);
  call.headers.back().value = "https://agent.example/";
  EXPECT_EQ(send(f, call.request()).status, 200);
  call.headers.back().value = "https://agent.example/?q";
  EXPECT_EQ(send(f, call.request()).status, 403);
}

// tools/list results carry a private 60-second cache hint, a complete result type, and the server
// name and build version in _meta. server/discover advertises exactly the tools capability, the
// one supported version and the instructions text.
TEST(McpTransportTest, ListAndDiscoverEnvelopes) {
  McpFixture f;
  auto list = send(f, Call::list().request());
  ASSERT_EQ(list.status, 200) << list.body;
  auto j = parseJson(list.body);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->at("result").begin(); it != j->at("result").end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"_meta", "cacheScope", "resultType", "tools", "ttlMs"}));
  EXPECT_EQ(j->at("result").at("ttlMs"), 60000);
  EXPECT_EQ(j->at("result").at("cacheScope"), "private");
  EXPECT_EQ(j->at("result").at("resultType"), "complete");
  EXPECT_EQ(encodeJson(j->at("result").at("_meta")),
            R"({"io.modelcontextprotocol/serverInfo":{"name":"qvwarden","version":")" +
                std::string(kAgentVersion) + "\"}}");

  Call discover = Call::list();
  discover.method = "server/discover";
  setHeader(discover, "Mcp-Method", "server/discover");
  auto res = send(f, discover.request());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find(R"("capabilities":{"tools":{}})"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("supportedVersions":["2026-07-28"])"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(std::string(kInstructions)), std::string::npos);
}

// A plain value must be non-empty ASCII with no tab and no leading or trailing space. The encoded
// form must span the whole value and decode to UTF-8 with no surrogate, and an empty payload gives
// an empty string. A value too short to hold both markers yields nullopt.
TEST(McpHeaderValueTest, EncodedAndPlainForms) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"get_metrics", "get_metrics"},
      {"a b", "a b"},
      {"=?base64?w6k=?=", "\xC3\xA9"},
      {"=?base64?"
       "?=",
       ""},
      {"=?base64?/w==?=", std::nullopt},  // not UTF-8
      {"=?base64?7aCA?=", std::nullopt},  // a surrogate
      {"=?base64?!!?=", std::nullopt},
      {"=?base64?Zm9v?=x", std::nullopt},  // half encoded
      {"name?=", std::nullopt},
      {"", std::nullopt},
      {" lead", std::nullopt},
      {"trail ", std::nullopt},
      {"tab\tin", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {"=?base64?=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeMCPHeaderValue(c.text), c.want) << c.text;
}

// An empty Origin is allowed. Otherwise its host must match the Host header's host, ports aside,
// for both bracketed IPv6 and dotted addresses. A fragment, an empty host or the literal null is
// refused.
TEST(McpOriginTest, HostNamesCompared) {
  struct Case {
    std::string origin;
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"", "agent:8443", true},
      {"https://agent:1", "agent:8443", true},
      {"http://[::1]:9", "[::1]:8443", true},
      {"https://127.0.0.1", "127.0.0.1:8443", true},
      {"https://agent#x", "agent", false},
      {"https://:80", "agent", false},
      {"null", "agent", false},
      {"https://other", "agent", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpOriginAllowed(c.origin, c.host), c.allowed) << c.origin;
}

}  // namespace
}  // namespace qv::mcp
