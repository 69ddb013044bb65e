/*
 * Checks and answers stateless MCP requests, each sent as a single JSON-RPC body. decodeRpcRequest
 * decodes the first JSON value of a body and picks members case-insensitively, letting the last
 * duplicate win. It keeps the id as JSON text to echo, re-reading numeric ids from the raw body so
 * their digits survive. validateStatelessMCPRequest then compares the routing headers with that
 * request and the params' _meta in a fixed order, returning the first refusal with its JSON-RPC
 * code. The rest decodes routing header values, checks an Origin against the Host and builds reply
 * bodies with sorted keys.
 */
#include "mcp/mcp_protocol.h"

#include <map>

#include <boost/url/parse.hpp>

#include "api/request_signing.h"
#include "core/text.h"

namespace qv::mcp {
namespace {

constexpr std::string_view kEncodedPrefix = "=?base64?";
constexpr std::string_view kEncodedSuffix = "?=";
constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";

// A standard decoder lets the last of several case-insensitively equal keys win.
const Json* lastMember(const Json& object, std::string_view key) {
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFoldAscii(it.key(), key)) found = &it.value();
  }
  return found;
}

// Used for params and _meta members, whose names must match exactly.
const Json* exactMember(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

size_t skipSpace(std::string_view t, size_t p) {
  while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r')) ++p;
  return p;
}

// The end of the JSON value starting at `p` in text a parser has accepted;
// npos when the text runs out.
size_t skipValue(std::string_view t, size_t p) {
  // Assumes the text is valid JSON and tracks only brackets and strings, not grammar. A scalar at
  // depth 0 ends at a comma, white space or closing bracket, so in {"id":7.50} the value starting
  // at 7 ends at the '}' and spans "7.50".
  if (p >= t.size()) return std::string_view::npos;
  int depth = 0;
  bool inString = false;
  for (size_t i = p; i < t.size(); ++i) {
    const char c = t[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  // Running out of text is a complete value only outside any string or container, as with a bare
  // number at the very end.
  return depth == 0 && !inString ? t.size() : std::string_view::npos;
}

// The id member's text exactly as sent (the last of its case-insensitive
// duplicates); empty when the scan does not find it.
std::string_view rawIdText(std::string_view body) {
  // Returns empty at any unexpected turn (not an object, missing colon, unreadable key), and
  // idText then falls back to canonical encoding.
  size_t p = skipSpace(body, 0);
  if (p >= body.size() || body[p] != '{') return {};
  p = skipSpace(body, p + 1);
  std::string_view found;
  while (p < body.size() && body[p] != '}') {
    const size_t keyEnd = skipValue(body, p);
    if (keyEnd == std::string_view::npos) return {};
    // Each key is parsed as a JSON string, so escapes in a key are compared by their decoded text.
    auto key = parseJson(body.substr(p, keyEnd - p));
    p = skipSpace(body, keyEnd);
    if (!key || !key->is_string() || p >= body.size() || body[p] != ':') return {};
    p = skipSpace(body, p + 1);
    const size_t valueEnd = skipValue(body, p);
    if (valueEnd == std::string_view::npos) return {};
    // No break: a later case-insensitive "id" replaces an earlier one, matching lastMember.
    if (equalFoldAscii(key->get<std::string>(), "id")) found = body.substr(p, valueEnd - p);
    p = skipSpace(body, valueEnd);
    if (p < body.size() && body[p] == ',') p = skipSpace(body, p + 1);
  }
  return found;
}

// The id to echo: numbers keep their exact digits (7.50 stays 7.50); every
// other value is written canonically.
std::string idText(std::string_view body, const Json& id) {
  // The raw text must also parse on its own; otherwise the canonical encoding is used, which would
  // print 7.50 as 7.5.
  if (id.is_number()) {
    std::string_view raw = rawIdText(body);
    if (!raw.empty() && parseJson(raw).has_value()) return std::string(raw);
  }
  return encodeJson(id);
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0;
    // Lead bytes outside C2–F4, stray continuation bytes included, are refused. Starting two-byte
    // leads at C2 already excludes two-byte overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // All n continuation bytes must lie inside the text, so a sequence cut off at the end is
    // refused.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong three- and four-byte forms, values above U+10FFFF and UTF-16 surrogates.
    // For example, E0 80 80 yields 0, below 0x800, and is refused.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

McpValidation refused(int code, std::string message) {
  McpValidation v;
  v.code = code;
  v.message = std::move(message);
  return v;
}

// A missing header reads as empty text.
std::string_view firstOrEmpty(const std::vector<std::string>& values) {
  return values.empty() ? std::string_view() : std::string_view(values.front());
}

// Lengths are in bytes; a missing or non-string value fails.
bool textOfLength(const Json* value, size_t min, size_t max) {
  if (!value || !value->is_string()) return false;
  const size_t n = value->get_ref<const std::string&>().size();
  return n >= min && n <= max;
}

// The host name of a URL authority: IPv6 literals without brackets.
std::string hostName(const boost::urls::url_view& url) {
  return std::string(url.encoded_host_address());
}

// Whether nesting stays within the strict decoder's bound; walked without
// recursion, since the first-value decoder itself has no such bound and
// copies of a value recurse.
bool withinDepth(const Json& value) {
  // The root sits at depth 1 and scalars are skipped before the test, so only containers count:
  // 256 nested arrays pass and a 257th level is refused.
  std::vector<std::pair<const Json*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (depth > kMaxJsonDepth) return false;
    for (const auto& item : *v) pending.emplace_back(&item, depth + 1);
  }
  return true;
}

}  // namespace

Result<RpcRequest> decodeRpcRequest(std::string_view body) {
  // Default limits apply; anything after the first value is never looked at.
  auto value = decodeFirstJsonValue(body);
  if (!value) return std::unexpected(value.error());
  if (!withinDepth(*value)) return fail(ErrorKind::kInvalid, "request is nested too deeply");
  RpcRequest req;
  // A JSON null decodes as the empty request (refused later as invalid).
  if (value->is_null()) return req;
  if (!value->is_object()) return fail(ErrorKind::kInvalid, "request is not a JSON object");
  // Each member must be a string when present and non-null; a missing or null member leaves its
  // field empty.
  for (auto [key, target] :
       {std::pair{"jsonrpc", &req.jsonrpc}, std::pair{"method", &req.method}}) {
    const Json* v = lastMember(*value, key);
    if (!v || v->is_null()) continue;
    if (!v->is_string())
      return fail(ErrorKind::kInvalid, std::string("request ") + key + " is not text");
    *target = v->get<std::string>();
  }
  // Any id type is kept, null included, which idText writes as "null"; an absent id leaves the
  // text empty.
  if (const Json* id = lastMember(*value, "id")) req.id = idText(body, *id);
  // A null params is stored as a present null value, which the validator refuses as not an object.
  if (const Json* params = lastMember(*value, "params")) req.params = *params;
  return req;
}

McpValidation validateStatelessMCPRequest(const McpRoutingHeaders& headers,
                                          const RpcRequest& request) {
  // Duplicates are checked before any value, so two identical copies of a header are still
  // refused.
  if (headers.protocolVersion.size() > 1)
    return refused(kHeaderMismatch, "duplicate MCP-Protocol-Version header");
  if (headers.method.size() > 1) return refused(kHeaderMismatch, "duplicate Mcp-Method header");
  if (headers.name.size() > 1) return refused(kHeaderMismatch, "duplicate Mcp-Name header");
  // Must equal kProtocolVersion exactly; a wrong value gets the same message as an absent one.
  if (firstOrEmpty(headers.protocolVersion) != kProtocolVersion) {
    return refused(kHeaderMismatch, "missing MCP-Protocol-Version header");
  }
  // Compared case-sensitively with the body's method; the single-value rule above makes the first
  // value the only one.
  if (headers.method.empty() || headers.method.front() != request.method) {
    return refused(kHeaderMismatch,
                   "Mcp-Method header is missing or does not match the request method");
  }
  // A missing or malformed envelope is a parameter fault, not a header
  // mismatch: clients of this revision classify it that way.
  if (!request.params || !request.params->is_object()) {
    return refused(kInvalidParams, "request params are missing or malformed");
  }
  const Json& params = *request.params;
  const Json* meta = exactMember(params, "_meta");
  // A missing or non-object _meta gets the same refusal as a missing version.
  const Json* version = meta && meta->is_object() ? exactMember(*meta, kMetaVersion) : nullptr;
  if (!version || !version->is_string()) {
    return refused(kInvalidParams,
                   "request _meta protocol version is missing or does not match the header");
  }
  // A version string that is present but different is a header mismatch, unlike the missing case's
  // kInvalidParams.
  if (version->get_ref<const std::string&>() != kProtocolVersion) {
    return refused(kHeaderMismatch,
                   "request _meta protocol version is missing or does not match the header");
  }
  const Json* capabilities = exactMember(*meta, kMetaCapabilities);
  if (!capabilities || !capabilities->is_object()) {
    return refused(kInvalidParams, "request _meta client capabilities are missing or malformed");
  }
  // Client information is optional, but when present its name must be 1–256 bytes and its version
  // 1–128 bytes.
  if (const Json* info = exactMember(*meta, kMetaClientInfo)) {
    if (!info->is_object() || !textOfLength(exactMember(*info, "name"), 1, 256) ||
        !textOfLength(exactMember(*info, "version"), 1, 128)) {
      return refused(kInvalidParams, "request _meta client information is malformed");
    }
  }
  if (request.method == "tools/call") {
    const Json* name = exactMember(params, "name");
    // Any non-empty string is accepted as a tool name; the Mcp-Name header must then decode to
    // exactly the same text.
    if (!textOfLength(name, 1, std::string::npos))
      return refused(kInvalidParams, "tool name is missing");
    auto header = headers.name.empty() ? std::nullopt : decodeMCPHeaderValue(headers.name.front());
    if (!header || *header != name->get_ref<const std::string&>()) {
      return refused(kHeaderMismatch,
                     "Mcp-Name header is missing, malformed, or does not match the request");
    }
  } else if (!firstOrEmpty(headers.name).empty()) {
    // For other methods, a non-empty first Mcp-Name value is refused; an empty value is tolerated.
    return refused(kHeaderMismatch, "Mcp-Name is not valid for this request method");
  }
  McpValidation valid;
  // The params object is copied out so the caller works from the validated value.
  valid.params = params;
  return valid;
}

std::optional<std::string> decodeMCPHeaderValue(std::string_view text) {
  // The length test needs room for both markers, 11 bytes, so "=?base64?=" is not decoded here; it
  // is refused below because it starts with the prefix.
  if (text.size() >= kEncodedPrefix.size() + kEncodedSuffix.size() &&
      startsWith(text, kEncodedPrefix) && endsWith(text, kEncodedSuffix)) {
    auto decoded = api::base64Decode(text.substr(
        kEncodedPrefix.size(), text.size() - kEncodedPrefix.size() - kEncodedSuffix.size()));
    // Decoded bytes must form valid UTF-8 or the value is refused.
    if (!decoded || !validUtf8(*decoded)) return std::nullopt;
    return decoded;
  }
  // A plain value may not begin with the prefix or end with the suffix, so a malformed encoded
  // value cannot pass as literal text.
  if (text.empty() || isAsciiSpace(text.front()) || isAsciiSpace(text.back()) ||
      startsWith(text, kEncodedPrefix) || endsWith(text, kEncodedSuffix)) {
    return std::nullopt;
  }
  for (char c : text) {
    // Bytes below 0x20 such as tab are refused, and so is 0x7F.
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  return std::string(text);
}

bool mcpOriginAllowed(std::string_view origin, std::string_view host) {
  // An absent Origin arrives as empty text and is allowed.
  if (origin.empty()) return true;
  auto parsed = boost::urls::parse_uri(origin);
  if (!parsed) return false;
  const std::string scheme = toLowerAscii(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || parsed->has_userinfo() || parsed->has_query() ||
      parsed->has_fragment()) {
    return false;
  }
  const std::string originHost = hostName(*parsed);
  const std::string_view path = parsed->encoded_path();
  if (originHost.empty() || (!path.empty() && path != "/")) return false;
  std::string requestHost(host);
  // Prefixing a scheme lets the URL parser split the Host header into host and port, so
  // "[::1]:8080" compares as "::1". If that parse fails, the Host text is compared as it stands.
  const std::string withScheme = "https://" + std::string(host);
  if (auto self = boost::urls::parse_uri(withScheme)) requestHost = hostName(*self);
  return equalFoldAscii(originHost, requestHost);
}

// Arrays keep their element order while each element is sorted in turn; scalars come back
// unchanged.
Json sortedKeys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(sortedKeys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::map<std::string, const Json*> order;
  // std::map orders keys by byte value, so "Z" sorts before "a"; ordered_json then keeps that
  // insertion order when dumped.
  for (auto it = value.begin(); it != value.end(); ++it) order[it.key()] = &it.value();
  Json out = Json::object();
  for (const auto& [key, item] : order) out[key] = sortedKeys(*item);
  return out;
}

std::string rpcSuccessBody(std::string_view id, Json result, std::string_view version) {
  // A result of 5, for example, becomes {"value":5} before the fixed members are added.
  if (!result.is_object()) result = Json{{"value", std::move(result)}};
  // These overwrite any resultType or _meta the result already had.
  result["resultType"] = "complete";
  result["_meta"] = Json{
      {"io.modelcontextprotocol/serverInfo", Json{{"name", kServerName}, {"version", version}}}};
  // The envelope is written by hand so the id text goes in unchanged; its keys id, jsonrpc and
  // result are already in sorted order.
  std::string body = "{\"id\":";
  body += id.empty() ? std::string_view("null") : id;
  body += ",\"jsonrpc\":\"2.0\",\"result\":";
  body += encodeJson(sortedKeys(result));
  body += "}\n";
  return body;
}

std::string rpcErrorBody(std::string_view id, int code, std::string_view message,
                         const std::optional<Json>& data) {
  Json error = Json::object();
  // Members are added in sorted order (code, data, message), which ordered_json keeps; only data
  // is sorted recursively.
  error["code"] = code;
  if (data) error["data"] = sortedKeys(*data);
  error["message"] = message;
  std::string body = "{\"error\":";
  body += encodeJson(error);
  body += ",\"id\":";
  body += id.empty() ? std::string_view("null") : id;
  body += ",\"jsonrpc\":\"2.0\"}\n";
  return body;
}

}  // namespace qv::mcp
