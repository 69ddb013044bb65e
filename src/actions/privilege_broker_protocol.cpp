/*
 * Encodes, decodes and checks the broker's request and response messages and the socket owner
 * table carried in a response's output. Both message kinds go through parseStrictObject and a
 * strict ObjectReader. validateBrokerRequest then compares a trimmed op and the normalized service
 * and action with the fixed operations and the managed service catalogue. encodeSocketOwners keeps
 * rows only while the escaped response fits its budget and otherwise marks the table incomplete,
 * and decodeSocketOwners checks the same bounds again on the agent's side.
 */
#include "actions/privilege_broker_protocol.h"

#include <algorithm>
#include <cstdint>

#include "actions/service_catalog.h"
#include "core/text.h"
#include "json/json.h"

namespace qv::broker {
namespace {

// Both message kinds are one JSON object with nothing after it.
Result<Json> parseStrictObject(std::string_view message) {
  auto parsed = parseJson(message);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("broker message is not a JSON object");
  return parsed;
}

bool isUtf8Continuation(unsigned char c) {
  // A byte of the form 10xxxxxx continues a multi-byte UTF-8 sequence and never starts a
  // character.
  return (c & 0xC0) == 0x80;
}

}  // namespace

std::string normalizedBrokerField(std::string_view value) {
  return toLowerAscii(trimSpace(value));
}

Status validateBrokerRequest(const BrokerRequest& request) {
  if (request.schema != kProtocolSchema)
    return fail(ErrorKind::kInvalid, std::string(kUnsupportedSchema));
  // The op is only trimmed, not lower-cased, while service and action are both trimmed and
  // lower-cased before the checks below.
  std::string op(trimSpace(request.op));
  std::string service = normalizedBrokerField(request.service);
  std::string action = normalizedBrokerField(request.action);
  if (op == kOpServiceAction) {
    // The catalogue is searched with the normalized name, so case and surrounding space do not
    // matter; an empty name gets the same kRefused as an uncatalogued one.
    bool catalogued = std::find(kManagedServiceCatalogue.begin(), kManagedServiceCatalogue.end(),
                                service) != kManagedServiceCatalogue.end();
    if (service.empty() || !catalogued)
      return fail(ErrorKind::kRefused, std::string(kOutsideCatalogue));
    if (action != "stop" && action != "start" && action != "reload" && action != "restart") {
      return fail(ErrorKind::kInvalid, std::string(kUnsupportedAction));
    }
    return ok();
  }
  if (op == kOpFlushDns || op == kOpReboot || op == kOpSocketOwners) {
    // Operations without a target must carry neither field; a field holding only white space
    // normalizes to empty and counts as absent.
    if (!service.empty() || !action.empty())
      return fail(ErrorKind::kInvalid, std::string(kUnexpectedFields));
    return ok();
  }
  return fail(ErrorKind::kInvalid, std::string(kUnsupportedOperation));
}

Result<BrokerRequest> decodeBrokerRequest(std::string_view message) {
  auto object = parseStrictObject(message);
  if (!object) return std::unexpected(object.error());
  BrokerRequest request;
  request.schema = 0;  // a missing schema is not version 1
  ObjectReader reader(*object, DecodeMode::kStrict, "broker request");
  reader.field("schema", request.schema)
      .field("op", request.op)
      .field("service", request.service)
      .field("action", request.action);
  if (auto st = reader.finish(); !st) return std::unexpected(st.error());
  return request;
}

Result<BrokerResponse> decodeBrokerResponse(std::string_view message) {
  auto object = parseStrictObject(message);
  if (!object) return std::unexpected(object.error());
  BrokerResponse response;
  // Zero here means a response without a schema fails the client's kProtocolSchema check.
  response.schema = 0;
  ObjectReader reader(*object, DecodeMode::kStrict, "broker response");
  reader.field("schema", response.schema).field("ok", response.ok).field("output", response.output);
  if (auto st = reader.finish(); !st) return std::unexpected(st.error());
  return response;
}

std::string encodeBrokerRequest(const BrokerRequest& request) {
  Json j = Json::object();
  j["schema"] = request.schema;
  j["op"] = request.op;
  if (!request.service.empty()) j["service"] = request.service;
  if (!request.action.empty()) j["action"] = request.action;
  return encodeJson(j);
}

std::string encodeBrokerResponse(const BrokerResponse& response, size_t limit) {
  Json j = Json::object();
  j["schema"] = response.schema;
  j["ok"] = response.ok;
  j["output"] = response.output;
  std::string text = encodeJson(j);
  // An empty or oversized encoding becomes the 62-byte kFallbackResponse, so the caller still gets
  // a well-formed refusal under any limit of at least 62 bytes.
  if (text.empty() || text.size() > limit) return std::string(kFallbackResponse);
  return text;
}

size_t brokerResponseLimit(std::string_view op) {
  // The op is compared as sent, so only an exact "socket_owners" gets the 1 MiB limit and every
  // other op, misspelt or not, gets kResponseLimit.
  return op == kOpSocketOwners ? kSocketOwnersResponseLimit : kResponseLimit;
}

std::string encodeSocketOwners(const platform::SocketOwnerTable& table, size_t responseLimit) {
  // The table's text is itself a JSON string of the response, where each
  // quote and backslash takes one byte more. Encoded JSON holds no other
  // character that the response would escape again (control characters,
  // "<", ">", "&" and U+2028/9 are written as \u sequences already).
  auto inResponse = [](std::string_view text) {
    return text.size() + static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
             return c == '"' || c == '\\';
           }));
  };
  constexpr std::string_view kOpenComplete = R"({"complete":true,"owners":[)";
  constexpr std::string_view kOpenPartial = R"({"complete":false,"owners":[)";
  constexpr std::string_view kClose = "]}";
  // The budget starts with an empty ok response plus the table's escaped opening and closing. The
  // partial opening is one byte longer than the complete one because it has the same quotes, so
  // reserving it covers either opening.
  size_t used = encodeBrokerResponse({kProtocolSchema, true, ""}, SIZE_MAX).size() +
                inResponse(kOpenPartial) + inResponse(kClose);
  bool complete = table.complete;
  std::string rows;
  size_t count = 0;
  for (const auto& row : table.rows) {
    // Rows remain past the row limit, so the table is cut here and marked incomplete.
    if (count == kSocketOwnersRowLimit) {
      complete = false;
      break;
    }
    Json names = Json::array();
    for (const auto& name : row.names) {
      // Over-long names are skipped rather than shortened, and only the first
      // kSocketOwnerNamesLimit acceptable ones are kept; dropping names does not clear complete.
      if (names.size() == kSocketOwnerNamesLimit) break;
      if (name.size() <= kSocketOwnerNameBytes) names.push_back(name);
    }
    Json j = Json::object();
    j["inode"] = row.inode;
    j["pid"] = row.pid;
    j["names"] = std::move(names);
    std::string text = encodeJson(j);
    // A row costs its escaped length plus one comma before every row except the first. For
    // example, a 30-byte row text holding 6 quotes costs 36 as the first row and 37 after it.
    size_t cost = inResponse(text) + (count > 0 ? 1 : 0);
    // The first row that would overflow ends the loop, and later smaller rows are not tried, so
    // the table is always a prefix of the input rows.
    if (used + cost > responseLimit) {
      complete = false;
      break;
    }
    if (count > 0) rows += ',';
    rows += text;
    used += cost;
    ++count;
  }
  std::string out(complete ? kOpenComplete : kOpenPartial);
  out += rows;
  out += kClose;
  return out;
}

Result<platform::SocketOwnerTable> decodeSocketOwners(std::string_view output) {
  // The length is checked before any parsing, and the parse is also given the row limit for the
  // "owners" list.
  if (output.size() > kSocketOwnersResponseLimit) return fail("socket owner table is too long");
  JsonLimits limits;
  limits.lists = {{"owners", kSocketOwnersRowLimit}};
  auto parsed = parseJson(output, limits);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("socket owner table is not a JSON object");
  platform::SocketOwnerTable table;
  Json owners;
  ObjectReader reader(*parsed, DecodeMode::kStrict, "socket owner table");
  // Presence of complete is recorded separately because a missing member would leave false in
  // place. A missing owners stays a non-array Json and is caught by the check below.
  bool hasComplete = reader.has("complete");
  reader.field("complete", table.complete).field("owners", owners);
  if (auto st = reader.finish(); !st) return std::unexpected(st.error());
  if (!hasComplete || !owners.is_array())
    return fail("socket owner table needs complete and owners");
  table.rows.reserve(owners.size());
  for (const auto& item : owners) {
    const std::string where = "socket owner row " + std::to_string(table.rows.size());
    if (!item.is_object()) return fail(where + " is not a JSON object");
    // Both are read as signed values so that zero and negative numbers are refused before the
    // inode is converted to the row's unsigned type.
    int64_t inode = 0;
    int pid = 0;
    platform::SocketOwnerRow row;
    ObjectReader r(item, DecodeMode::kStrict, where);
    bool hasNames = r.has("names");
    r.field("inode", inode).field("pid", pid).field("names", row.names);
    if (auto st = r.finish(); !st) return std::unexpected(st.error());
    // A pid is accepted only in the range 1 to kMaxPid, and names must be present even when the
    // list is empty.
    if (inode <= 0 || pid <= 0 || pid > kMaxPid || !hasNames)
      return fail(where + " needs a positive inode, a pid and names");
    if (row.names.size() > kSocketOwnerNamesLimit) return fail(where + " has too many names");
    for (const auto& name : row.names) {
      if (name.size() > kSocketOwnerNameBytes) return fail(where + " has an over-long name");
    }
    row.inode = static_cast<uint64_t>(inode);
    row.pid = pid;
    table.rows.push_back(std::move(row));
  }
  return table;
}

std::string boundedBrokerOutput(std::string_view output, size_t limit) {
  // Trimming happens first, so the limit applies to the trimmed text and white space at the ends
  // never uses up the budget.
  std::string_view text = trimSpace(output);
  if (text.size() <= limit) return std::string(text);
  // Never leave half a UTF-8 sequence before the ellipsis.
  size_t cut = limit;
  while (cut > 0 && isUtf8Continuation(static_cast<unsigned char>(text[cut]))) --cut;
  // After the loop, cut sits on the lead byte of the character that straddled the limit, and that
  // whole character is dropped. For example, with limit 4 over "abc" followed by a 3-byte
  // character, text[4] is a continuation byte, cut falls to 3, and "abc…" is returned.
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6";
  return out;
}

}  // namespace qv::broker
