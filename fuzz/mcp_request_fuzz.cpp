// The assistant endpoint's checks against a hostile body and routing headers
// (body, MCP-Protocol-Version, Mcp-Method and Mcp-Name split at NUL; a header
// field holding 0x01 bytes is several occurrences, an empty one none): the id
// to echo is always one JSON value; a refusal is one of the fixed messages
// with the code its rule gives; an accepted call names exactly the tool its
// Mcp-Name header carries; header values decode only to printable ASCII or
// valid UTF-8; both envelopes parse and echo that id.
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "json/json.h"
#include "mcp/mcp_protocol.h"

namespace {

using namespace qv;
using namespace qv::mcp;

std::vector<std::string> occurrences(std::string_view field) {
  std::vector<std::string> out;
  if (field.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t sep = field.find('\x01', start);
    out.emplace_back(
        field.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

const std::set<std::string> kHeaderRules = {
    "duplicate MCP-Protocol-Version header",
    "duplicate Mcp-Method header",
    "duplicate Mcp-Name header",
    "missing MCP-Protocol-Version header",
    "Mcp-Method header is missing or does not match the request method",
    "request _meta protocol version is missing or does not match the header",
    "Mcp-Name header is missing, malformed, or does not match the request",
    "Mcp-Name is not valid for this request method",
};
const std::set<std::string> kParamRules = {
    "request params are missing or malformed",
    "request _meta protocol version is missing or does not match the header",
    "request _meta client capabilities are missing or malformed",
    "request _meta client information is malformed",
    "tool name is missing",
};

void checkHeaderValue(std::string_view text) {
  auto decoded = decodeMCPHeaderValue(text);
  if (!decoded) return;
  if (text.starts_with("=?base64?")) {
    // Valid UTF-8: the canonical encoder keeps it byte for byte.
    QV_FUZZ_CHECK(parseJson(encodeJson(*decoded))->get<std::string>() == *decoded);
    return;
  }
  QV_FUZZ_CHECK(*decoded == text && !text.empty() && text.front() != ' ' && text.back() != ' ');
  for (char c : text) QV_FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = qv::fuzz::fields(qv::fuzz::asText(data, size), 4);
  McpRoutingHeaders headers{occurrences(f[1]), occurrences(f[2]), occurrences(f[3])};
  for (const auto& v : headers.name) checkHeaderValue(v);
  (void)mcpOriginAllowed(f[3], f[2]);

  auto request = decodeRpcRequest(f[0]);
  if (!request) return 0;
  if (!request->id.empty()) QV_FUZZ_CHECK(parseJson(request->id).has_value());

  McpValidation v = validateStatelessMCPRequest(headers, *request);
  if (!v.message.empty()) {
    QV_FUZZ_CHECK((v.code == kHeaderMismatch && kHeaderRules.contains(v.message)) ||
                  (v.code == kInvalidParams && kParamRules.contains(v.message)));
  } else {
    QV_FUZZ_CHECK(v.params.is_object());
    QV_FUZZ_CHECK(headers.protocolVersion.size() == 1 &&
                  headers.protocolVersion[0] == kProtocolVersion);
    QV_FUZZ_CHECK(headers.method.size() == 1 && headers.method[0] == request->method);
    if (request->method == "tools/call") {
      QV_FUZZ_CHECK(headers.name.size() == 1);
      QV_FUZZ_CHECK(decodeMCPHeaderValue(headers.name[0]) ==
                    v.params.at("name").get<std::string>());
    }
  }

  const Json id = request->id.empty() ? Json(nullptr) : *parseJson(request->id);
  auto ok = parseJson(rpcSuccessBody(request->id, v.params, "1.29.0"));
  QV_FUZZ_CHECK(ok.has_value() && ok->at("id") == id && ok->at("result").is_object());
  auto err = parseJson(rpcErrorBody(request->id, v.code, v.message, v.params));
  QV_FUZZ_CHECK(err.has_value() && err->at("id") == id && err->at("error").at("code") == v.code);
  return 0;
}
