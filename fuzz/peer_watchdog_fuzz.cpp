// The peer watchdog's outside input, chosen by the first byte: a
// "/peer-watchdog" body ('p'), a hand-edited "peer-watchdog.json" ('f') and
// a "peer-watchdog-cycles.json" ('r'). An accepted policy never names this
// machine or a public address, every power request it builds stays on the
// local network and no answer holds a token; what is stored loads back the
// same; receipts that decode are non-negative and encode back to themselves.
#include <string>

#include "core/ip_text.h"
#include "core/listen_policy.h"
#include "fuzz_support.h"
#include "json/json.h"
#include "watchdog/peer_policy.h"
#include "watchdog/peer_power.h"
#include "watchdog/peer_receipts.h"
#include "watchdog/peer_validation.h"

namespace {

using namespace qv;
using namespace qv::watchdog;

bool holdsToken(const Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "token" || holdsToken(it.value())) return true;
    }
  }
  if (value.is_array()) {
    for (const Json& item : value) {
      if (holdsToken(item)) return true;
    }
  }
  return false;
}

void checkAccepted(const PeerWatchdog& policy) {
  QV_FUZZ_CHECK(policy.targets.size() <= kMaxPeerTargets);
  for (const PeerWatch& t : policy.targets) {
    QV_FUZZ_CHECK(isIPLiteral(t.host) && privateOrOverlayIP(t.host) && !loopbackIP(t.host));
    QV_FUZZ_CHECK(t.ports.size() >= 2 && t.ports.size() <= 16);
    QV_FUZZ_CHECK(t.failureSec >= 300 && t.failureSec <= 21600);
    for (auto op : {PeerPowerOperation::kStatus, PeerPowerOperation::kOn, PeerPowerOperation::kOff}) {
      auto request = peerPowerRequest(t.power, op);
      QV_FUZZ_CHECK(request.has_value());
      QV_FUZZ_CHECK(privatePowerURL(request->url).has_value());
      for (const auto& [name, value] : request->headers) QV_FUZZ_CHECK(validHeaderValue(value));
    }
  }
  QV_FUZZ_CHECK(!holdsToken(peerWatchdogAnswerJson(policy)));
  PeerWatchdog stored = policy;
  stored.schema = kPeerWatchdogSchema;
  auto back = decodePeerWatchdogFile(encodePeerWatchdogFile(stored));
  QV_FUZZ_CHECK(back.has_value() && *back == stored);
}

void policyInput(std::string_view text, bool request) {
  auto decoded = request ? decodePeerWatchdogRequest(text) : decodePeerWatchdogFile(text);
  if (!decoded) return;
  if (validatePeerWatchdog(*decoded)) checkAccepted(*decoded);
}

void receiptInput(std::string_view text) {
  auto decoded = decodePeerReceipts(text);
  if (!decoded) return;
  for (const auto& [id, at] : *decoded) QV_FUZZ_CHECK(at >= 0);
  auto back = decodePeerReceipts(encodePeerReceipts(*decoded));
  QV_FUZZ_CHECK(back.has_value() && *back == *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qv::fuzz::DiscardingLogSink sink;
  static LogSink* previous = setLogSink(&sink);
  (void)previous;
  std::string_view input = qv::fuzz::asText(data, size);
  if (input.empty()) return 0;
  const char mode = input.front();
  input.remove_prefix(1);
  if (mode == 'p') policyInput(input, true);
  if (mode == 'f') policyInput(input, false);
  if (mode == 'r') receiptInput(input);
  return 0;
}
