#include "actions/privilege_broker_protocol.h"

#include <algorithm>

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
  return (c & 0xC0) == 0x80;
}

}  // namespace

std::string normalizedBrokerField(std::string_view value) {
  return toLowerAscii(trimSpace(value));
}

Status validateBrokerRequest(const BrokerRequest& request) {
  if (request.schema != kProtocolSchema)
    return fail(ErrorKind::kInvalid, std::string(kUnsupportedSchema));
  std::string op(trimSpace(request.op));
  std::string service = normalizedBrokerField(request.service);
  std::string action = normalizedBrokerField(request.action);
  if (op == kOpServiceAction) {
    bool catalogued = std::find(kManagedServiceCatalogue.begin(), kManagedServiceCatalogue.end(),
                                service) != kManagedServiceCatalogue.end();
    if (service.empty() || !catalogued)
      return fail(ErrorKind::kRefused, std::string(kOutsideCatalogue));
    if (action != "stop" && action != "start" && action != "reload" && action != "restart") {
      return fail(ErrorKind::kInvalid, std::string(kUnsupportedAction));
    }
    return ok();
  }
  if (op == kOpFlushDns || op == kOpReboot) {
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

std::string encodeBrokerResponse(const BrokerResponse& response) {
  Json j = Json::object();
  j["schema"] = response.schema;
  j["ok"] = response.ok;
  j["output"] = response.output;
  std::string text = encodeJson(j);
  if (text.empty() || text.size() > kResponseLimit) return std::string(kFallbackResponse);
  return text;
}

std::string boundedBrokerOutput(std::string_view output, size_t limit) {
  std::string_view text = trimSpace(output);
  if (text.size() <= limit) return std::string(text);
  // Never leave half a UTF-8 sequence before the ellipsis.
  size_t cut = limit;
  while (cut > 0 && isUtf8Continuation(static_cast<unsigned char>(text[cut]))) --cut;
  std::string out(text.substr(0, cut));
  out += "\xE2\x80\xA6";
  return out;
}

}  // namespace qv::broker
