/*
 * Converts the peer watchdog policy between its record and JSON, and supplies the run-time
 * defaults. policyJson and powerJson build both outward forms, which differ only in whether the
 * controller token is written. Decoding runs from parseJson through decodeWith, decodeTarget,
 * decodePorts and decodePower. Each step reads its object with ObjectReader in the same DecodeMode
 * and stops at the first bad field. Every error leaves as kInvalid, except the too-many-targets
 * case, which stays kTooLarge.
 */
#include "watchdog/peer_policy.h"

#include <utility>

#include "core/text.h"

namespace qv::watchdog {
namespace {

constexpr int64_t kDefaultCooldownSec = 1800;
constexpr int64_t kMinIntervalSec = 30;
constexpr int64_t kDefaultIntervalSec = 60;

// Keeps the message but relabels the kind, so a failure from any decoding layer reaches the caller
// as kInvalid.
std::unexpected<Error> invalid(const Error& error) {
  return fail(ErrorKind::kInvalid, error.message);
}

void putText(Json& out, const char* key, const std::string& value) {
  // Empty texts are omitted, while kind and offSeconds are always written; for example, a zero
  // controller encodes as {"kind":"","offSeconds":0}.
  if (!value.empty()) out[key] = value;
}

Json powerJson(const PeerPowerController& p, bool withToken) {
  Json out = Json::object();
  out["kind"] = p.kind;
  putText(out, "baseURL", p.baseURL);
  putText(out, "entity", p.entity);
  if (withToken) putText(out, "token", p.token);
  putText(out, "onURL", p.onURL);
  putText(out, "offURL", p.offURL);
  putText(out, "statusURL", p.statusURL);
  out["offSeconds"] = p.offSeconds;
  return out;
}

Json policyJson(const PeerWatchdog& policy, bool withToken) {
  Json out = Json::object();
  if (policy.schema != 0) out["schema"] = policy.schema;
  out["enabled"] = policy.enabled;
  out["intervalSec"] = policy.intervalSec;
  Json targets = Json::array();
  for (const PeerWatch& t : policy.targets) {
    Json target = Json::object();
    target["id"] = t.id;
    target["name"] = t.name;
    target["host"] = t.host;
    target["ports"] = t.ports;
    target["failureSec"] = t.failureSec;
    target["cooldownSec"] = t.cooldownSec;
    target["power"] = powerJson(t.power, withToken);
    targets.push_back(std::move(target));
  }
  out["targets"] = std::move(targets);
  return out;
}

// Every nested record in the policy's mode, so a strict request refuses an
// unknown key at any depth; a null record is the zero one.
Result<PeerPowerController> decodePower(const Json& value, DecodeMode mode) {
  PeerPowerController p;
  // An absent or null power object decodes to the zero controller instead of failing.
  if (value.is_null()) return p;
  ObjectReader r(value, mode, "power");
  r.field("kind", p.kind)
      .field("baseURL", p.baseURL)
      .field("entity", p.entity)
      .field("token", p.token)
      .field("onURL", p.onURL)
      .field("offURL", p.offURL)
      .field("statusURL", p.statusURL)
      .field("offSeconds", p.offSeconds);
  if (auto st = r.finish(); !st) return invalid(st.error());
  return p;
}

Result<std::vector<int64_t>> decodePorts(const Json& value) {
  std::vector<int64_t> ports;
  if (value.is_null()) return ports;
  // For example, "ports": 22 is refused, [22, "80"] or [22, 80.5] fail at the second item, and
  // null gives no ports.
  if (!value.is_array()) return fail(ErrorKind::kInvalid, "json: field \"ports\" must be an array");
  for (const Json& item : value) {
    if (!item.is_number_integer()) {
      return fail(ErrorKind::kInvalid, "json: field \"ports\" must hold integers");
    }
    ports.push_back(item.get<int64_t>());
  }
  return ports;
}

Result<PeerWatch> decodeTarget(const Json& value, DecodeMode mode) {
  PeerWatch t;
  // A null entry in the targets array becomes a default PeerWatch rather than an error.
  if (value.is_null()) return t;
  ObjectReader r(value, mode, "target");
  Json ports;
  Json power;
  // Ports and power are first captured as raw JSON, so the reader's own key checks run before
  // their contents are decoded; after that, port errors are reported before power errors.
  r.field("id", t.id)
      .field("name", t.name)
      .field("host", t.host)
      .field("ports", ports)
      .field("failureSec", t.failureSec)
      .field("cooldownSec", t.cooldownSec)
      .field("power", power);
  if (auto st = r.finish(); !st) return invalid(st.error());
  auto decodedPorts = decodePorts(ports);
  if (!decodedPorts) return std::unexpected(decodedPorts.error());
  t.ports = std::move(*decodedPorts);
  auto decodedPower = decodePower(power, mode);
  if (!decodedPower) return std::unexpected(decodedPower.error());
  t.power = std::move(*decodedPower);
  return t;
}

Result<PeerWatchdog> decodeWith(const Json& value, DecodeMode mode) {
  PeerWatchdog p;
  if (value.is_null()) return p;
  ObjectReader r(value, mode, "peer watchdog");
  Json targets;
  r.field("schema", p.schema)
      .field("enabled", p.enabled)
      .field("intervalSec", p.intervalSec)
      .field("targets", targets);
  if (auto st = r.finish(); !st) return invalid(st.error());
  // The body or file limit bounds the count; validation refuses beyond 32.
  if (!targets.is_null()) {
    // For example, "targets": {} fails here, while an empty array gives a policy with no targets.
    if (!targets.is_array())
      return fail(ErrorKind::kInvalid, "json: field \"targets\" must be an array");
    for (const Json& item : targets) {
      auto t = decodeTarget(item, mode);
      // The first failing target aborts the whole decode, so no partial policy is returned.
      if (!t) return std::unexpected(t.error());
      p.targets.push_back(std::move(*t));
    }
  }
  return p;
}

}  // namespace

PeerWatchdog disabledPeerWatchdog() {
  PeerWatchdog p;
  // Only the schema is set; enabled stays false, intervalSec stays 0 and the target list stays
  // empty.
  p.schema = kPeerWatchdogSchema;
  return p;
}

std::string peerPowerKind(const PeerPowerController& controller) {
  // For example, " Shelly " gives "shelly", the form peerPowerRequest compares against.
  return toLowerAscii(trimSpace(controller.kind));
}

int64_t effectiveCooldownSec(const PeerWatch& target) {
  // Only exactly 0 is replaced: 600 stays 600, and 0 becomes 1800.
  return target.cooldownSec == 0 ? kDefaultCooldownSec : target.cooldownSec;
}

int64_t effectivePeerIntervalSec(const PeerWatchdog& policy) {
  // For example, 0 and 29 both give 60, while 30 and 120 are kept as they are.
  return policy.intervalSec < kMinIntervalSec ? kDefaultIntervalSec : policy.intervalSec;
}

Json peerWatchdogJson(const PeerWatchdog& policy) { return policyJson(policy, true); }

Json peerWatchdogAnswerJson(const PeerWatchdog& policy) { return policyJson(policy, false); }

std::string encodePeerWatchdogFile(const PeerWatchdog& policy) {
  return encodeJson(peerWatchdogJson(policy), {.indent = 2});
}

Result<PeerWatchdog> decodePeerWatchdogRequest(std::string_view body) {
  // parseJson refuses a second value and any trailing content, and a list of
  // targets past the maximum as soon as the scan reaches it.
  auto value = parseJson(body, {.lists = {{"targets", kMaxPeerTargets}}});
  // The parser's targets-list limit comes back as kTooLarge with the fixed too-many-targets
  // message instead of the parser's own; a body with 33 targets fails here.
  if (!value && value.error().is(ErrorKind::kTooLarge)) {
    return fail(ErrorKind::kTooLarge, std::string(kTooManyPeerTargets));
  }
  if (!value) return invalid(value.error());
  // A body that is a valid JSON array or scalar is refused before decoding.
  if (!value->is_object()) return fail(ErrorKind::kInvalid, "json: expected an object");
  return decodeWith(*value, DecodeMode::kStrict);
}

Result<PeerWatchdog> decodePeerWatchdogFile(std::string_view text) {
  // Parsed without the targets limit option; the store validates the decoded policy afterwards.
  auto value = parseJson(text);
  if (!value) return invalid(value.error());
  if (!value->is_object()) return fail(ErrorKind::kInvalid, "json: expected an object");
  return decodeWith(*value, DecodeMode::kLenient);
}

}  // namespace qv::watchdog
