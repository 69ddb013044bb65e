/*
 * Builds the single outbound HTTP request for each power controller kind and operation, and runs
 * it through an HttpClient. peerPowerRequest dispatches on the normalised kind. Every URL, whether
 * built from the controller's address or taken from its own fields, goes through getRequest and
 * therefore through privatePowerURL. HttpPeerPower reduces each request to a status code, 0 when
 * the request cannot be built or sent, and judges it by range.
 */
#include "watchdog/peer_power.h"

#include <chrono>

#include "core/text.h"
#include "watchdog/peer_validation.h"

namespace qv::watchdog {
namespace {

constexpr std::chrono::seconds kPowerTimeout{8};

std::string bracketed(std::string_view host) {
  std::string h(trimSpace(host));
  return h.find(':') != std::string::npos ? "[" + h + "]" : h;
}

Result<OutboundRequest> getRequest(std::string_view url) {
  // The URL that is sent is the one privatePowerURL returns, not the input.
  auto checked = privatePowerURL(url);
  if (!checked) return std::unexpected(checked.error());
  OutboundRequest request;
  request.method = "GET";
  request.url = std::move(*checked);
  return request;
}

std::string_view operationWord(PeerPowerOperation operation) {
  return operation == PeerPowerOperation::kOn ? "on" : "off";
}

Result<OutboundRequest> homeAssistantRequest(const PeerPowerController& c,
                                             PeerPowerOperation operation) {
  std::string base(trimSpace(c.baseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string entity(trimSpace(c.entity));
  Result<OutboundRequest> request;
  if (operation == PeerPowerOperation::kStatus) {
    request = getRequest(base + "/api/states/" + percentEncode(entity));
  } else {
    // The first part that `cut` returns is used as the service domain, while the whole entity
    // still goes into the body.
    auto [domain, rest, found] = cut(entity, ".");
    (void)rest;
    (void)found;
    request = getRequest(base + "/api/services/" + percentEncode(domain) + "/turn_" +
                         std::string(operationWord(operation)));
    if (request) {
      request->method = "POST";
      request->body = encodeJson(Json{{"entity_id", entity}});
    }
  }
  if (!request) return request;
  // Headers are set for status and switching requests alike, so the status GET carries the token
  // too.
  request->headers = {{"Authorization", "Bearer " + std::string(trimSpace(c.token))},
                      {"Content-Type", "application/json"}};
  return request;
}

}  // namespace

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // Each byte outside the unreserved set becomes three characters; a space (0x20) gives "%20",
      // so "Power1 On" encodes as "Power1%20On".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

Result<OutboundRequest> peerPowerRequest(const PeerPowerController& controller,
                                         PeerPowerOperation operation) {
  const std::string kind = peerPowerKind(controller);
  if (kind == "http") {
    switch (operation) {
      case PeerPowerOperation::kStatus: return getRequest(controller.statusURL);
      case PeerPowerOperation::kOn: return getRequest(controller.onURL);
      case PeerPowerOperation::kOff: return getRequest(controller.offURL);
    }
  }
  const std::string_view channel = trimSpace(controller.entity);
  if (kind == "shelly") {
    std::string url = "http://" + bracketed(controller.baseURL) + "/relay/" +
                      percentEncode(channel.empty() ? "0" : channel);
    if (operation != PeerPowerOperation::kStatus) url += "?turn=" + std::string(operationWord(operation));
    return getRequest(url);
  }
  if (kind == "tasmota") {
    // Status sends the bare "Power1", while on and off append the state, such as "Power2 Off" for
    // channel 2.
    std::string command = "Power" + std::string(channel.empty() ? "1" : channel);
    if (operation == PeerPowerOperation::kOn) command += " On";
    if (operation == PeerPowerOperation::kOff) command += " Off";
    return getRequest("http://" + bracketed(controller.baseURL) + "/cm?cmnd=" + percentEncode(command));
  }
  if (kind == "homeassistant") return homeAssistantRequest(controller, operation);
  return fail(ErrorKind::kInvalid, "unsupported power controller");
}

CurlHttpClientOptions peerPowerClientOptions() {
  CurlHttpClientOptions options;
  options.timeout = kPowerTimeout;
  options.headersOnly = true;
  return options;
}

int HttpPeerPower::statusOf(const PeerPowerController& controller, PeerPowerOperation operation) {
  auto request = peerPowerRequest(controller, operation);
  // A 0 fails both range checks below, so an unbuildable request or a failed send reads as
  // unreachable or not switched.
  if (!request) return 0;
  auto answer = client_.send(*request);
  return answer ? answer->status : 0;
}

bool HttpPeerPower::reachable(const PeerPowerController& controller) {
  int status = statusOf(controller, PeerPowerOperation::kStatus);
  // 3xx counts as reachable: the client follows no redirect, yet a redirect still shows the
  // controller answered.
  return status >= 200 && status <= 399;
}

bool HttpPeerPower::setPower(const PeerPowerController& controller, bool on) {
  int status = statusOf(controller, on ? PeerPowerOperation::kOn : PeerPowerOperation::kOff);
  // Switching requires a 2xx, so a redirect that reachable accepts does not count as switched.
  return status >= 200 && status <= 299;
}

}  // namespace qv::watchdog
