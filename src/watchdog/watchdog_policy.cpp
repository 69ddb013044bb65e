/*
 * Converts the watchdog policy record to JSON and back. All decoding goes through decodeWith,
 * which reads the top-level keys first and then each watch, the lockup guard and the keychain
 * policy in the same mode. A controller request is parsed with a cap on the "watches" list and
 * read strictly; a stored file or configured value is read leniently. Every decode failure becomes
 * kInvalid, except an oversized watches list in a request, which stays kTooLarge with the fixed
 * kTooManyWatches text. watchdogJson and encodeWatchdogFile go the other way and leave out
 * optional parts that are empty or absent.
 */
#include "watchdog/watchdog_policy.h"

#include <utility>

namespace qv::watchdog {
namespace {

// Keeps the message of a reader or parser error but recasts its kind as kInvalid, so callers see
// one kind for any bad shape or type.
std::unexpected<Error> invalid(const Error& error) {
  return fail(ErrorKind::kInvalid, error.message);
}

Json watchJson(const Watch& w) {
  Json out = Json::object();
  out["service"] = w.service;
  out["check"] = w.check;
  out["target"] = w.target;
  out["failures"] = w.failures;
  out["restartLimit"] = w.restartLimit;
  out["rebootOnFail"] = w.rebootOnFail;
  out["graceSec"] = w.graceSec;
  out["expectCode"] = w.expectCode;
  out["dbUser"] = w.dbUser;
  // dbAdminCredential and tlsFingerprint are written only when set, and allowInsecureTLS only when
  // true, so a false one never reaches the file or the answer.
  if (!w.dbAdminCredential.empty()) out["dbAdminCredential"] = w.dbAdminCredential;
  out["tailErrorLog"] = w.tailErrorLog;
  if (!w.tlsFingerprint.empty()) out["tlsFingerprint"] = w.tlsFingerprint;
  if (w.allowInsecureTLS) out["allowInsecureTLS"] = true;
  return out;
}

Json lockupJson(const LockupGuard& g) {
  Json out = Json::object();
  out["ssh"] = g.ssh;
  // A zero port or minute count stands for the default (22, 10) and is left out, while ssh and
  // network are always written.
  if (g.sshPort != 0) out["sshPort"] = g.sshPort;
  out["network"] = g.network;
  if (!g.networkTargets.empty()) out["networkTargets"] = g.networkTargets;
  if (g.failMinutes != 0) out["failMinutes"] = g.failMinutes;
  return out;
}

// Every nested record is read in the same mode as the policy, so a strict
// request refuses an unknown key at any depth. A null record is the zero one.
Result<Watch> decodeWatch(const Json& value, DecodeMode mode) {
  Watch w;
  if (value.is_null()) return w;
  ObjectReader r(value, mode, "watch");
  r.field("service", w.service)
      .field("check", w.check)
      .field("target", w.target)
      .field("failures", w.failures)
      .field("restartLimit", w.restartLimit)
      .field("rebootOnFail", w.rebootOnFail)
      .field("graceSec", w.graceSec)
      .field("expectCode", w.expectCode)
      .field("dbUser", w.dbUser)
      .field("dbAdminCredential", w.dbAdminCredential)
      .field("tailErrorLog", w.tailErrorLog)
      .field("tlsFingerprint", w.tlsFingerprint)
      .field("allowInsecureTLS", w.allowInsecureTLS);
  // The chained field calls are checked once here; a reader failure is returned as kInvalid with
  // the reader's message.
  if (auto st = r.finish(); !st) return invalid(st.error());
  return w;
}

Result<std::optional<LockupGuard>> decodeLockup(const Json& value, DecodeMode mode) {
  // A null value gives no guard at all (nullopt), unlike a null watch, which gives a zero Watch.
  if (value.is_null()) return std::optional<LockupGuard>();
  LockupGuard g;
  ObjectReader r(value, mode, "lockup");
  r.field("ssh", g.ssh)
      .field("sshPort", g.sshPort)
      .field("network", g.network)
      .field("networkTargets", g.networkTargets)
      .field("failMinutes", g.failMinutes);
  if (auto st = r.finish(); !st) return invalid(st.error());
  return std::optional<LockupGuard>(std::move(g));
}

Result<std::optional<KeychainGuardPolicy>> decodeKeychain(const Json& value, DecodeMode mode) {
  if (value.is_null()) return std::optional<KeychainGuardPolicy>();
  KeychainGuardPolicy k;
  ObjectReader r(value, mode, "keychain");
  r.field("restore", k.restore);
  if (auto st = r.finish(); !st) return invalid(st.error());
  return std::optional<KeychainGuardPolicy>(k);
}

Result<Watchdog> decodeWith(const Json& value, DecodeMode mode) {
  Watchdog p;
  if (value.is_null()) return p;
  ObjectReader r(value, mode, "watchdog");
  // The three nested parts are first captured as raw JSON, so they are decoded only after the
  // top-level keys pass, and in the same mode.
  Json watches;
  Json lockup;
  Json keychain;
  r.field("schema", p.schema)
      .field("enabled", p.enabled)
      .field("intervalSec", p.intervalSec)
      .field("minRebootSec", p.minRebootSec)
      .field("watches", watches)
      .field("lockup", lockup)
      .field("keychain", keychain);
  if (auto st = r.finish(); !st) return invalid(st.error());
  // The decoder bounds nothing by count: the caller's body or file limit
  // does, and validation refuses more than kMaxWatches.
  if (!watches.is_null()) {
    // A present "watches" that is an object or a number is refused with a fixed message; a null
    // one leaves the list empty.
    if (!watches.is_array())
      return fail(ErrorKind::kInvalid, "json: field \"watches\" must be an array");
    for (const Json& item : watches) {
      // The first watch that fails stops the whole policy; no partial list is returned.
      auto w = decodeWatch(item, mode);
      if (!w) return std::unexpected(w.error());
      p.watches.push_back(std::move(*w));
    }
  }
  auto guard = decodeLockup(lockup, mode);
  if (!guard) return std::unexpected(guard.error());
  p.lockup = std::move(*guard);
  auto keys = decodeKeychain(keychain, mode);
  if (!keys) return std::unexpected(keys.error());
  p.keychain = *keys;
  return p;
}

}  // namespace

Watchdog disabledWatchdog() {
  Watchdog p;
  // Only the schema is set; every other field keeps the record's defaults, which is what makes
  // this fallback disabled.
  p.schema = kWatchdogSchema;
  return p;
}

Json watchdogJson(const Watchdog& policy) {
  Json out = Json::object();
  // A zero schema, as in a decoded policy that had no "schema" key, is left out of the JSON.
  if (policy.schema != 0) out["schema"] = policy.schema;
  out["enabled"] = policy.enabled;
  out["intervalSec"] = policy.intervalSec;
  out["minRebootSec"] = policy.minRebootSec;
  Json watches = Json::array();
  for (const Watch& w : policy.watches) watches.push_back(watchJson(w));
  out["watches"] = std::move(watches);
  if (policy.lockup) out["lockup"] = lockupJson(*policy.lockup);
  if (policy.keychain) out["keychain"] = Json{{"restore", policy.keychain->restore}};
  return out;
}

std::string encodeWatchdogFile(const Watchdog& policy) {
  return encodeJson(watchdogJson(policy), {.indent = 2});
}

Result<Watchdog> decodeWatchdogRequest(std::string_view body) {
  // parseJson refuses a second value and any trailing content, and a list of
  // watches past the maximum as soon as the scan reaches it.
  auto value = parseJson(body, {.lists = {{"watches", kMaxWatches}}});
  // Only the list-cap refusal keeps its kind, with the fixed text; any other parse error becomes
  // kInvalid.
  if (!value && value.error().is(ErrorKind::kTooLarge)) return fail(ErrorKind::kTooLarge, std::string(kTooManyWatches));
  if (!value) return invalid(value.error());
  // A request names a policy; a bare null is not one.
  if (!value->is_object()) return fail(ErrorKind::kInvalid, "json: expected an object");
  return decodeWith(*value, DecodeMode::kStrict);
}

Result<Watchdog> decodeWatchdog(const Json& value) {
  // Used for both the stored file and the configuration's initial policy; here a null decodes to
  // the zero policy (schema 0, disabled).
  return decodeWith(value, DecodeMode::kLenient);
}

Result<Watchdog> decodeWatchdogFile(std::string_view text) {
  // No list cap is passed to the parser here, so a file's watch count is limited only by how much
  // the caller reads.
  auto value = parseJson(text);
  if (!value) return invalid(value.error());
  return decodeWatchdog(*value);
}

Watchdog initialWatchdog(const Json& initial, StateHealth& health) {
  auto decoded = decodeWatchdog(initial);
  if (!decoded) {
    health.setDegraded("config", "invalid");
    return disabledWatchdog();
  }
  // A decoded policy is returned as it stands, not hardened; a success leaves the "config" health
  // untouched.
  return std::move(*decoded);
}

}  // namespace qv::watchdog
