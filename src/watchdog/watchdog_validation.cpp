/*
 * Checks a watchdog policy against its rules and rewrites stored policies into a form that can
 * run. validateWatchdog checks the policy-wide limits and the lockup guard first. It then checks
 * each watch through validateWatch, which covers the shared fields and ranges, dispatches on
 * watchKind to the per-kind checks, and records a duplicateKey in a set shared across the loop.
 * Every check returns at the first broken rule through refuse. hardenWatchdog reuses
 * validateWatchdog on one watch at a time, keeps its own key set, and clamps the policy-level
 * numbers instead of refusing them.
 */
#include "watchdog/watchdog_validation.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <optional>
#include <set>
#include <utility>

#include "actions/service_catalog.h"
#include "core/fingerprint.h"
#include "core/host_port.h"
#include "core/ip_text.h"
#include "core/private_host.h"
#include "core/text.h"
#include "metrics/service_inventory.h"

namespace qv::watchdog {
namespace {

// The service bound applies after trimming and lower-casing; the target and database user bounds
// apply to the raw strings.
constexpr size_t kMaxServiceName = 64;
constexpr size_t kMaxTarget = 2048;
constexpr size_t kMaxDbUser = 128;
// At most 8 lockup targets of at most 255 bytes each, matching the numbers in
// validateLockupGuard's message.
constexpr size_t kMaxLockupTargets = 8;
constexpr size_t kMaxLockupTarget = 255;

std::unexpected<Error> refuse(std::string message) {
  return fail(ErrorKind::kInvalid, std::move(message));
}

bool outside(int64_t value, int64_t low, int64_t high) {
  return value != 0 && (value < low || value > high);
}

bool containsAny(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

std::string normalizedService(const Watch& w) {
  return toLowerAscii(trimSpace(w.service));
}

// What a watch is compared by when looking for repeats.
std::string duplicateKey(const Watch& w) {
  // The service is trimmed and lower-cased and the kind normalised, but the target is only
  // trimmed, so " Nginx " with no check and no target gives "nginx|service|", while targets
  // differing only in case count as different watches.
  return normalizedService(w) + "|" + watchKind(w) + "|" + std::string(trimSpace(w.target));
}

Status validateHttp(const Watch& w, std::string_view kind, bool userGiven) {
  constexpr std::string_view kBadURL =
      "HTTP checks need an http(s) URL without embedded credentials";
  // The target is trimmed before parsing; a parse failure and every URL-shape failure below give
  // the same message.
  auto parsed = boost::urls::parse_uri(trimSpace(w.target));
  if (!parsed) return refuse(std::string(kBadURL));
  const std::string scheme = toLowerAscii(parsed->scheme());
  // The host as written (an IPv6 literal keeps its brackets), without the port.
  const std::string_view host = parsed->encoded_host();
  // Only http and https with a non-empty host are accepted, and user info or a fragment refuses
  // the URL.
  if ((scheme != "http" && scheme != "https") || host.empty() || parsed->has_userinfo() ||
      parsed->has_fragment()) {
    return refuse(std::string(kBadURL));
  }
  if (kind == "https" && scheme == "http") return refuse("HTTPS checks require an https URL");
  // Plain http must point at a host that privateNotifierHost accepts; https may point anywhere.
  if (scheme == "http" && !privateNotifierHost(host)) {
    return refuse("unencrypted HTTP checks are limited to loopback or private-network targets");
  }
  if (userGiven || w.tailErrorLog) {
    return refuse("HTTP checks do not accept a database user or error-log scan");
  }
  if (!w.tlsFingerprint.empty()) {
    if (scheme == "http") return refuse("TLS fingerprint can only be used with an https URL");
    // A pin is only looked at for https; decodeFingerprint's false result means the text is not an
    // acceptable SHA-256 value.
    if (!decodeFingerprint(w.tlsFingerprint)) {
      return refuse("TLS fingerprint must be a 64-character SHA-256 value");
    }
  }
  return ok();
}

// The database kinds: a database probe may only recover that database's own
// service, whatever it is called on this host.
Status validateDatabase(const Watch& w, const std::string& kind, bool pinGiven, bool userGiven) {
  // Kind "mysql" needs the canonical name "mysql"; every other database kind reaching here (pg,
  // postgres, postgresql) needs "postgresql".
  const std::string canonical = canonicalServiceObservationName(w.service);
  const bool mysql = kind == "mysql";
  if (mysql && canonical != "mysql") {
    return refuse("MySQL health checks may only recover the MySQL service");
  }
  if (!mysql && canonical != "postgresql") {
    return refuse("PostgreSQL health checks may only recover the PostgreSQL service");
  }
  // With tcp false an empty target passes, so a database target is optional.
  if (auto st = validateWatchdogNetworkTarget(w.target, false); !st) return st;
  if (pinGiven || w.expectCode != 0) {
    return refuse("database checks do not accept a TLS pin or HTTP status");
  }
  // MySQL checks may name a database user; the PostgreSQL kinds may not.
  if (!mysql && userGiven)
    return refuse("PostgreSQL Heartbeat checks do not accept a database user");
  return ok();
}

// The rules of the watch's kind.
Status validateKind(const Watch& w, const std::string& kind) {
  // Presence is judged on trimmed text, so a target of only spaces counts as absent.
  const bool targetGiven = !trimSpace(w.target).empty();
  const bool pinGiven = !trimSpace(w.tlsFingerprint).empty();
  const bool userGiven = !trimSpace(w.dbUser).empty();
  // expectCode counts as given only when nonzero, in line with outside treating zero as unset.
  const bool extrasGiven = pinGiven || userGiven || w.expectCode != 0 || w.tailErrorLog;
  if (kind == "service") {
    if (targetGiven || extrasGiven) {
      return refuse(
          "service checks do not accept a target, TLS pin, database user, HTTP status, or "
          "error-log scan");
    }
    return ok();
  }
  if (kind == "disk") {
    if (targetGiven || extrasGiven) {
      return refuse(
          "disk checks do not accept a target, TLS pin, database user, HTTP status, or error-log "
          "scan");
    }
    if (w.rebootOnFail) {
      return refuse(
          "disk checks must not reboot; rebooting a host with failing storage risks not coming "
          "back");
    }
    return ok();
  }
  if (kind == "tcp") {
    if (auto st = validateWatchdogNetworkTarget(w.target, true); !st) return st;
    if (extrasGiven) return refuse("TCP checks accept only a host:port target");
    return ok();
  }
  if (kind == "http" || kind == "https") return validateHttp(w, kind, userGiven);
  // One validator serves mysql and the four PostgreSQL spellings.
  if (kind == "mysql" || kind == "pg" || kind == "postgres" || kind == "postgresql") {
    return validateDatabase(w, kind, pinGiven, userGiven);
  }
  // Any other kind, "command" included, is refused here; hardenWatchdog drops command watches
  // before validating.
  return refuse("unsupported watchdog check: " + kind);
}

Status validateWatch(const Watch& w, std::set<std::string>& seen) {
  // Checked before every other rule, so a watch asking for unverified TLS is refused whatever else
  // it holds.
  if (w.allowInsecureTLS) {
    return refuse(
        "unverified HTTPS checks are not supported; use normal certificate trust or provide a "
        "SHA-256 certificate fingerprint");
  }
  const std::string service = normalizedService(w);
  if (service.empty() || service.size() > kMaxServiceName || !noControlBytes(service)) {
    return refuse("watchdog service name is missing or invalid");
  }
  // The allowlist is asked with the normalised name, so " NGINX " is checked as "nginx".
  if (!serviceActionAllowed(service))
    return refuse("service is not in the recovery allowlist: " + service);
  if (w.target.size() > kMaxTarget || !noControlBytes(w.target) || w.dbUser.size() > kMaxDbUser ||
      !noControlBytes(w.dbUser)) {
    return refuse("watchdog target or database user is invalid");
  }
  if (outside(w.failures, 1, 100))
    return refuse("watchdog failure threshold must be between 1 and 100");
  if (outside(w.restartLimit, 1, 20))
    return refuse("watchdog restart limit must be between 1 and 20");
  if (outside(w.graceSec, 1, 3600)) {
    return refuse("watchdog restart grace must be between 1 and 3600 seconds");
  }
  if (outside(w.expectCode, 100, 599))
    return refuse("expected HTTP status must be between 100 and 599");
  // The kind rules run after the shared ones, and a duplicate key is recorded only for a watch
  // that passed all of them.
  if (auto st = validateKind(w, watchKind(w)); !st) return st;
  if (!seen.insert(duplicateKey(w)).second)
    return refuse("duplicate watchdog service/check/target");
  return ok();
}

}  // namespace

std::string watchKind(const Watch& watch) {
  std::string kind = toLowerAscii(trimSpace(watch.check));
  // An empty or all-space check defaults to "service", so check "" and check " Service " give the
  // same kind.
  return kind.empty() ? std::string("service") : kind;
}

Status validateWatchdog(const Watchdog& policy) {
  // Policy-wide limits come before any watch: the watch count, an interval outside 10..3600 and a
  // reboot interval outside 300..604800; zero leaves either interval unset.
  if (policy.watches.size() > kMaxWatches) return refuse(std::string(kTooManyWatches));
  if (outside(policy.intervalSec, 10, kMaxIntervalSec)) {
    return refuse("watchdog interval must be between 10 and 3600 seconds");
  }
  if (outside(policy.minRebootSec, kMinRebootSecFloor, kMinRebootSecCeiling)) {
    return refuse("minimum reboot interval must be between 300 and 604800 seconds");
  }
  if (policy.lockup) {
    if (auto st = validateLockupGuard(*policy.lockup); !st) return st;
  }
  // One key set spans the whole loop, so the second of two equal watches is refused.
  std::set<std::string> seen;
  for (const Watch& w : policy.watches) {
    if (auto st = validateWatch(w, seen); !st) return st;
  }
  return ok();
}

Status validateWatchdogNetworkTarget(std::string_view target, bool tcp) {
  constexpr std::string_view kNeedsHostPort = "TCP checks require a host:port target";
  const std::string_view t = trimSpace(target);
  if (t.empty()) return tcp ? refuse(std::string(kNeedsHostPort)) : ok();
  if (containsAny(t, "/@?#")) {
    return refuse("watchdog network target must be a host or host:port without URL syntax");
  }
  // A bare number is read as a port: "5432" passes as a database target, "70000" fails the range,
  // and any bare port fails for TCP, which also needs a host.
  if (auto port = parseInt64(t)) {
    if (*port < 1 || *port > 65535)
      return refuse("watchdog target port must be between 1 and 65535");
    return tcp ? refuse(std::string(kNeedsHostPort)) : ok();
  }
  // Whatever splitHostPort splits must give a nonblank host and a port validPort accepts, as
  // "db.local:5432" does.
  if (auto hp = splitHostPort(t)) {
    if (!trimSpace(hp->host).empty() && validPort(hp->port)) return ok();
    return refuse("watchdog target must contain a valid host and port");
  }
  if (tcp) return refuse(std::string(kNeedsHostPort));
  // An unsplit database target is taken as a host alone; a colon, bracket or blank left in it
  // marks a malformed host:port, so it is refused.
  if (containsAny(t, "[]: \t"))
    return refuse("watchdog database target must be a host, port, or host:port");
  return ok();
}

Status validateLockupGuard(const LockupGuard& guard) {
  // Zero leaves the SSH port or failure window unset; set values must lie in 1..65535 and 3..240.
  if (outside(guard.sshPort, 1, 65535))
    return refuse("lockup SSH port must be between 1 and 65535");
  if (outside(guard.failMinutes, 3, 240)) {
    return refuse("lockup failure window must be between 3 and 240 minutes");
  }
  if (guard.networkTargets.size() > kMaxLockupTargets) {
    return refuse("too many lockup network targets (maximum 8)");
  }
  for (const std::string& target : guard.networkTargets) {
    if (auto st = validateLockupTarget(target); !st) return st;
  }
  return ok();
}

Status validateLockupTarget(std::string_view target) {
  constexpr std::string_view kNotHost = "lockup network target must be a host or host:port";
  // Lockup targets are not trimmed: any blank or control byte anywhere refuses them.
  if (target.empty() || target.size() > kMaxLockupTarget || !noControlBytes(target) ||
      containsAny(target, " \t\r\n")) {
    return refuse(std::string(kNotHost));
  }
  if (containsAny(target, "/@?#")) {
    return refuse("lockup network target must be a host or host:port without URL syntax");
  }
  // Without a port the whole text must be a valid host; with one, both the port and the host must
  // be valid.
  auto hp = splitHostPort(target);
  if (!hp) return lockupHostValid(target) ? ok() : refuse(std::string(kNotHost));
  if (validPort(hp->port) && lockupHostValid(hp->host)) return ok();
  return refuse("lockup network target must contain a valid host and port");
}

bool lockupHostValid(std::string_view host) {
  // A leading "-" would reach ping as an option.
  if (host.empty() || host.front() == '-' || containsAny(host, "[]")) return false;
  if (isIPLiteral(host)) return true;
  if (parseInt64(host)) return false;
  // Names may hold only ASCII letters, digits, '-', '.' and '_'.
  return std::all_of(host.begin(), host.end(), [](char c) {
    return c == '-' || c == '.' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z');
  });
}

Watchdog hardenWatchdog(Watchdog policy) {
  bool unpinnedInsecure = false;
  std::vector<Watch> kept;
  std::set<std::string> seen;
  for (Watch& w : policy.watches) {
    // An unpinned insecure https watch is remembered so the whole policy is disabled at the end,
    // even when the watch itself is kept.
    if (w.allowInsecureTLS && startsWith(toLowerAscii(trimSpace(w.target)), "https://") &&
        trimSpace(w.tlsFingerprint).empty()) {
      unpinnedInsecure = true;
    }
    // Cleared before validation, because validateWatch refuses any watch with allowInsecureTLS set
    // and would otherwise drop it.
    w.allowInsecureTLS = false;
    // Command watches are dropped unvalidated, matched case-insensitively after trimming.
    if (equalFoldAscii(trimSpace(w.check), "command")) continue;
    // Validated alone in a fresh policy, the watch never meets the duplicate rule inside
    // validateWatchdog; the outer set below catches repeats.
    Watchdog alone;
    alone.watches.push_back(w);
    if (!validateWatchdog(alone)) continue;
    // Repeats would share one state record, or restart a service twice a cycle.
    if (!seen.insert(duplicateKey(w)).second) continue;
    // No controller could have stored more; the cycle never runs more.
    if (kept.size() == kMaxWatches) break;
    kept.push_back(std::move(w));
  }
  policy.watches = std::move(kept);
  // An invalid lockup guard is removed rather than failing the policy.
  if (policy.lockup && !validateLockupGuard(*policy.lockup)) policy.lockup.reset();
  if (unpinnedInsecure) policy.enabled = false;
  // Nobody validates a configured or hand-edited file: a huge interval would
  // overflow the sleep, and a tiny reboot interval defeats the boot-loop guard.
  policy.intervalSec = std::min(policy.intervalSec, kMaxIntervalSec);
  // Zero or negative is left as it is; a positive 60 becomes 300, and anything above 604800
  // becomes 604800.
  if (policy.minRebootSec > 0) {
    policy.minRebootSec = std::clamp(policy.minRebootSec, kMinRebootSecFloor, kMinRebootSecCeiling);
  }
  // The schema is stamped on every hardened policy, whatever value it held before.
  policy.schema = kWatchdogSchema;
  return policy;
}

}  // namespace qv::watchdog
