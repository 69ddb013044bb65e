/*
 * Tests the watchdog policy checks along two paths: the refusal path, where a JSON request is
 * decoded and then validated and each rule must give its exact message, and the hardening path,
 * where hardenWatchdog turns any policy into one the cycle can run by dropping, clamping or
 * switching off instead of refusing. EveryRuleAndItsMessage sends JSON rows through the verdict
 * helper, which joins decodeWatchdogRequest and validateWatchdog. The smaller tests call the
 * lower-level checks directly: network targets, lockup hosts, fingerprint decoding and watch kind.
 * Messages are compared verbatim, so any change to a validator's wording must also be made in
 * these rows.
 */
#include "watchdog/watchdog_validation.h"

#include <gtest/gtest.h>

#include <string>

#include "core/fingerprint.h"

namespace qv::watchdog {

// Failures print the policy as JSON rather than its bytes.
inline void PrintTo(const Watchdog& policy, std::ostream* out) {
  *out << encodeJson(watchdogJson(policy));
}

namespace {

// The canonical pin form is 64 lowercase hex digits; the Fingerprints test shows that
// fingerprintHex produces exactly this text.
constexpr std::string_view kPin =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same digits as kPin, in upper case and split by colons. Rows use it to show that this looser
// spelling is accepted and decodes back to kPin.
constexpr std::string_view kPinUpperColons =
    "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:"
    "EF";

// "" when the policy is accepted, the refusal's message otherwise.
std::string verdict(std::string_view json) {
  // Size limits are enforced during decoding, so an oversized list never reaches validateWatchdog;
  // the check below passes that refusal's message through unchanged.
  auto policy = decodeWatchdogRequest(json);
  // A list past its maximum is refused while decoding, with the rule's message.
  if (!policy && policy.error().is(ErrorKind::kTooLarge)) return policy.error().message;
  // No row expects this prefix, so any other decode failure fails the test instead of being taken
  // for a validation message.
  if (!policy) return "undecodable: " + policy.error().message;
  // Validation runs only on a policy that decoded; an empty string stands for acceptance, and each
  // row's want field is compared against that.
  auto st = validateWatchdog(*policy);
  return st ? "" : st.error().message;
}

// A policy of one watch given as the members of its JSON object.
std::string oneWatch(const std::string& members) {
  // The caller passes the watch's members without braces; the policy is enabled, and every other
  // policy field keeps its decoded default.
  return R"({"enabled":true,"watches":[{)" + members + "}]}";
}

// Builds n TCP watches on ports 1000, 1001, and so on, so no two are duplicates and only the count
// can trip a rule. watches(64) sits exactly at the limit and watches(65) goes one past it.
std::string watches(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) {
    // A comma goes before every element except the first, which keeps the JSON array valid for any
    // n, including 0.
    if (i) list += ",";
    list += R"({"service":"nginx","check":"tcp","target":"127.0.0.1:)" + std::to_string(1000 + i) +
            R"("})";
  }
  return R"({"watches":[)" + list + "]}";
}

// Wraps only a lockup object, so a row's refusal can come only from the lockup rules.
std::string lockup(const std::string& members) {
  return R"({"lockup":{)" + members + "}}";
}

TEST(WatchdogValidationTest, EveryRuleAndItsMessage) {
  const std::string longTarget = "http://127.0.0.1/" + std::string(2048 - 17 + 1, 'a');
  struct Row {
    std::string json;
    std::string want;  // "" accepted
  };
  // Rows show that values are normalised before they are judged. " NGINX " is accepted, and " SSHD
  // " is refused with the message naming "sshd", so the service is trimmed and lower-cased before
  // the allowlist check. An "http" check accepts an https URL to a public address, while plain
  // http to one is refused. Duplicates are found after trimming and case folding. An intervalSec
  // of 0 is accepted even though 5 is refused.
  const Row rows[] = {
      // The policy itself.
      {watches(64), ""},
      {watches(65), "too many watches (maximum 64)"},
      {R"({"intervalSec":0})", ""},
      {R"({"intervalSec":10})", ""},
      {R"({"intervalSec":3600})", ""},
      {R"({"intervalSec":5})", "watchdog interval must be between 10 and 3600 seconds"},
      {R"({"intervalSec":3601})", "watchdog interval must be between 10 and 3600 seconds"},
      {R"({"minRebootSec":300})", ""},
      {R"({"minRebootSec":299})", "minimum reboot interval must be between 300 and 604800 seconds"},
      {R"({"minRebootSec":604801})",
       "minimum reboot interval must be between 300 and 604800 seconds"},
      // The lockup guard.
      {lockup(
           R"("ssh":true,"sshPort":2222,"network":true,"failMinutes":3,"networkTargets":["1.1.1.1:53","[::1]:22","::1","gateway.lan","a-b_c.d"])"),
       ""},
      {lockup(R"("sshPort":65536)"), "lockup SSH port must be between 1 and 65535"},
      {lockup(R"("failMinutes":2)"), "lockup failure window must be between 3 and 240 minutes"},
      {lockup(R"("failMinutes":241)"), "lockup failure window must be between 3 and 240 minutes"},
      {lockup(R"("networkTargets":["a","b","c","d","e","f","g","h","i"])"),
       "too many lockup network targets (maximum 8)"},
      {lockup(R"("networkTargets":["-f"])"), "lockup network target must be a host or host:port"},
      {lockup(R"("networkTargets":[""])"), "lockup network target must be a host or host:port"},
      {lockup(R"("networkTargets":["a b"])"), "lockup network target must be a host or host:port"},
      {lockup(R"("networkTargets":["12345"])"),
       "lockup network target must be a host or host:port"},
      {lockup(R"("networkTargets":["a;b"])"), "lockup network target must be a host or host:port"},
      {lockup(R"("networkTargets":["http://x"])"),
       "lockup network target must be a host or host:port without URL syntax"},
      {lockup(R"("networkTargets":["-f:22"])"),
       "lockup network target must contain a valid host and port"},
      {lockup(R"("networkTargets":["host:0"])"),
       "lockup network target must contain a valid host and port"},
      // Rules common to every watch.
      {oneWatch(R"("service":" NGINX ")"), ""},
      {oneWatch(
           R"("service":"nginx","check":"https","target":"https://127.0.0.1/","allowInsecureTLS":true)"),
       "unverified HTTPS checks are not supported; use normal certificate trust or provide a "
       "SHA-256 certificate fingerprint"},
      {oneWatch(R"("service":"  ")"), "watchdog service name is missing or invalid"},
      {oneWatch(R"("service":")" + std::string(65, 'a') + "\""),
       "watchdog service name is missing or invalid"},
      {oneWatch(R"("service":"ngi\tnx")"), "watchdog service name is missing or invalid"},
      {R"({"watches":[null]})", "watchdog service name is missing or invalid"},
      {oneWatch(R"("service":" SSHD ")"), "service is not in the recovery allowlist: sshd"},
      {oneWatch(R"("service":"nginx","check":"http","target":")" + longTarget + "\""),
       "watchdog target or database user is invalid"},
      {oneWatch(R"("service":"nginx","check":"tcp","target":"127.0.0.1:80\n")"),
       "watchdog target or database user is invalid"},
      {oneWatch(R"("service":"nginx","dbUser":")" + std::string(129, 'u') + "\""),
       "watchdog target or database user is invalid"},
      {oneWatch(R"("service":"nginx","failures":101)"),
       "watchdog failure threshold must be between 1 and 100"},
      {oneWatch(R"("service":"nginx","failures":-1)"),
       "watchdog failure threshold must be between 1 and 100"},
      {oneWatch(R"("service":"nginx","restartLimit":21)"),
       "watchdog restart limit must be between 1 and 20"},
      {oneWatch(R"("service":"nginx","graceSec":3601)"),
       "watchdog restart grace must be between 1 and 3600 seconds"},
      {oneWatch(R"("service":"nginx","check":"http","target":"http://127.0.0.1/","expectCode":99)"),
       "expected HTTP status must be between 100 and 599"},
      {oneWatch(
           R"("service":"nginx","check":"http","target":"http://127.0.0.1/","expectCode":600)"),
       "expected HTTP status must be between 100 and 599"},
      // The database kinds recover only their own service, by any of its names.
      {oneWatch(R"("service":"mysql","check":"mysql")"), ""},
      {oneWatch(R"("service":"mariadb","check":" MySQL ","dbUser":"probe","tailErrorLog":true)"),
       ""},
      {oneWatch(R"("service":"nginx","check":"mysql")"),
       "MySQL health checks may only recover the MySQL service"},
      {oneWatch(R"("service":"mysql","check":"pg")"),
       "PostgreSQL health checks may only recover the PostgreSQL service"},
      {oneWatch(R"("service":"postgresql","check":" PG ","target":"5433","tailErrorLog":true)"),
       ""},
      {oneWatch(R"("service":"postgres","check":"postgresql","target":"db:5433")"), ""},
      {oneWatch(R"("service":"postgresql","check":"postgres","target":"[::1]:5432")"), ""},
      {oneWatch(R"("service":"mysql","check":"mysql","target":"db.local")"), ""},
      {oneWatch(R"("service":"mysql","check":"mysql","target":"db local")"),
       "watchdog database target must be a host, port, or host:port"},
      {oneWatch(R"("service":"mysql","check":"mysql","target":"70000")"),
       "watchdog target port must be between 1 and 65535"},
      {oneWatch(R"("service":"mysql","check":"mysql","target":"http://db/")"),
       "watchdog network target must be a host or host:port without URL syntax"},
      {oneWatch(R"("service":"mysql","check":"mysql","expectCode":200)"),
       "database checks do not accept a TLS pin or HTTP status"},
      {oneWatch(R"("service":"mysql","check":"mysql","tlsFingerprint":")" + std::string(kPin) +
                "\""),
       "database checks do not accept a TLS pin or HTTP status"},
      {oneWatch(R"("service":"postgresql","check":"pg","dbUser":"probe")"),
       "PostgreSQL Heartbeat checks do not accept a database user"},
      {oneWatch(R"("service":"nginx","check":"command","target":"true")"),
       "unsupported watchdog check: command"},
      // "service" and "disk".
      {oneWatch(
           R"("service":"nginx","check":"SERVICE","failures":5,"restartLimit":2,"graceSec":60,"rebootOnFail":true)"),
       ""},
      {oneWatch(R"("service":"nginx","target":"x")"),
       "service checks do not accept a target, TLS pin, database user, HTTP status, or error-log "
       "scan"},
      {oneWatch(R"("service":"nginx","expectCode":200)"),
       "service checks do not accept a target, TLS pin, database user, HTTP status, or error-log "
       "scan"},
      {oneWatch(R"("service":"nginx","check":"disk")"), ""},
      {oneWatch(R"("service":"nginx","check":"disk","tailErrorLog":true)"),
       "disk checks do not accept a target, TLS pin, database user, HTTP status, or error-log "
       "scan"},
      {oneWatch(R"("service":"nginx","check":"disk","rebootOnFail":true)"),
       "disk checks must not reboot; rebooting a host with failing storage risks not coming back"},
      // "tcp".
      {oneWatch(R"("service":"redis","check":"tcp","target":" [::1]:6379 ")"), ""},
      {oneWatch(R"("service":"redis","check":"tcp","target":"8080")"),
       "TCP checks require a host:port target"},
      {oneWatch(R"("service":"redis","check":"tcp","target":"localhost")"),
       "TCP checks require a host:port target"},
      {oneWatch(R"("service":"redis","check":"tcp","target":"70000")"),
       "watchdog target port must be between 1 and 65535"},
      {oneWatch(R"("service":"redis","check":"tcp","target":"127.0.0.1:6379/x")"),
       "watchdog network target must be a host or host:port without URL syntax"},
      {oneWatch(R"("service":"redis","check":"tcp","target":"127.0.0.1:+80")"),
       "watchdog target must contain a valid host and port"},
      {oneWatch(R"("service":"redis","check":"tcp","target":"127.0.0.1:6379","dbUser":"u")"),
       "TCP checks accept only a host:port target"},
      // "http" and "https".
      {oneWatch(
           R"("service":"nginx","check":"http","target":"http://192.168.1.5:8080/health","expectCode":204)"),
       ""},
      {oneWatch(R"("service":"nginx","check":"http","target":"http://8.8.8.8/")"),
       "unencrypted HTTP checks are limited to loopback or private-network targets"},
      {oneWatch(R"("service":"nginx","check":"http","target":"https://8.8.8.8/")"), ""},
      {oneWatch(R"("service":"nginx","check":"http","target":"ftp://127.0.0.1/")"),
       "HTTP checks need an http(s) URL without embedded credentials"},
      {oneWatch(R"("service":"nginx","check":"http","target":"http://u:p@127.0.0.1/")"),
       "HTTP checks need an http(s) URL without embedded credentials"},
      {oneWatch(R"("service":"nginx","check":"http","target":"http://127.0.0.1/#top")"),
       "HTTP checks need an http(s) URL without embedded credentials"},
      {oneWatch(R"("service":"nginx","check":"http","target":"127.0.0.1:80")"),
       "HTTP checks need an http(s) URL without embedded credentials"},
      {oneWatch(R"("service":"nginx","check":"https","target":"http://127.0.0.1/")"),
       "HTTPS checks require an https URL"},
      {oneWatch(
           R"("service":"nginx","check":"http","target":"http://127.0.0.1/","tailErrorLog":true)"),
       "HTTP checks do not accept a database user or error-log scan"},
      {oneWatch(
           R"("service":"nginx","check":"http","target":"http://127.0.0.1/","tlsFingerprint":")" +
           std::string(kPin) + "\""),
       "TLS fingerprint can only be used with an https URL"},
      {oneWatch(
           R"("service":"nginx","check":"https","target":"https://127.0.0.1/","tlsFingerprint":")" +
           std::string(kPin.substr(1)) + "\""),
       "TLS fingerprint must be a 64-character SHA-256 value"},
      {oneWatch(
           R"("service":"nginx","check":"https","target":"https://127.0.0.1/","tlsFingerprint":")" +
           std::string(kPinUpperColons) + "\""),
       ""},
      // Repeats, judged as the cycle would see them.
      {R"({"watches":[{"service":"nginx"},{"service":" NGINX ","check":"Service"}]})",
       "duplicate watchdog service/check/target"},
      {R"({"watches":[{"service":"redis","check":"tcp","target":"127.0.0.1:6379"},{"service":"redis","check":"TCP","target":" 127.0.0.1:6379 "}]})",
       "duplicate watchdog service/check/target"},
      {R"({"watches":[{"service":"redis","check":"tcp","target":"127.0.0.1:6379"},{"service":"redis","check":"tcp","target":"127.0.0.1:6380"}]})",
       ""},
  };
  // Every row is checked with EXPECT rather than ASSERT, so a single run reports all the rules
  // that disagree.
  for (const auto& r : rows) {
    // The trace is cut to 300 characters so that the 2049-character URL and the 65-watch list do
    // not flood the failure output.
    SCOPED_TRACE(r.json.substr(0, 300));
    EXPECT_EQ(verdict(r.json), r.want);
  }
}

// Calls the target check directly. The second flag picks TCP rules, under which a port is
// required; otherwise the database rules apply, which accept an empty target, a bare host or a
// bare port.
TEST(WatchdogValidationTest, DatabaseAndTcpTargets) {
  struct Row {
    std::string target;
    bool tcp;
    std::string want;
  };
  const Row rows[] = {
      {"", false, ""},
      {" 3306 ", false, ""},
      {"db.lan", false, ""},
      {"db.lan:3306", false, ""},
      {"two words", false, "watchdog database target must be a host, port, or host:port"},
      {"[::1]", false, "watchdog database target must be a host, port, or host:port"},
      {"0", false, "watchdog target port must be between 1 and 65535"},
      {"db:", false, "watchdog target must contain a valid host and port"},
      {" :3306", false, "watchdog target must contain a valid host and port"},
      {"user@db", false, "watchdog network target must be a host or host:port without URL syntax"},
      {"", true, "TCP checks require a host:port target"},
      {"127.0.0.1:65535", true, ""},
      {"127.0.0.1:65536", true, "watchdog target must contain a valid host and port"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.target);
    auto st = validateWatchdogNetworkTarget(r.target, r.tcp);
    // The error message is read only when st holds an error; an accepted target is compared as an
    // empty string, as in verdict.
    EXPECT_EQ(st ? "" : st.error().message, r.want);
  }
}

// Lockup hosts are bare hosts with no port. IPv6 literals are valid only without brackets, so
// "::1" passes and "[::1]" fails. A leading '-', an all-digit name and the shell characters ';'
// and '$' are all refused, while '_' inside a name is allowed.
TEST(WatchdogValidationTest, LockupHosts) {
  struct Row {
    std::string host;
    bool valid;
  };
  const Row rows[] = {
      {"1.2.3.4", true}, {"::1", true},  {"fe80::1", true}, {"gw_1.lan", true},
      {"", false},       {"-f", false},  {"-1", false},     {"123", false},
      {"[::1]", false},  {"a;b", false}, {"a$b", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.host);
    EXPECT_EQ(lockupHostValid(r.host), r.valid);
  }
}

TEST(WatchdogValidationTest, Fingerprints) {
  // Decoding drops the colons and ignores case; the result is re-rendered as lowercase hex, so the
  // comparison with kPin checks the decoded value rather than the input text.
  auto decoded = decodeFingerprint(kPinUpperColons);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(fingerprintHex(*decoded), kPin);
  // Surrounding whitespace and space or hyphen separators between digit pairs are also accepted;
  // each of these spellings must decode to the same 32 bytes.
  for (std::string text :
       {std::string(" ") + std::string(kPin) + "\t", "01 23-45" + std::string(kPin.substr(6))}) {
    SCOPED_TRACE(text);
    auto other = decodeFingerprint(text);
    ASSERT_TRUE(other);
    EXPECT_EQ(fingerprintHex(*other), kPin);
  }
  // The refusals here cover empty input, 63 digits, 65 digits, and 66 digits. The 66-digit case is
  // an even count, so the rule is exactly 64 digits rather than any whole number of bytes. A
  // non-hex 'g' and a '.' separator are refused too.
  for (std::string text : {std::string(), std::string(kPin.substr(1)), std::string(kPin) + "0",
                           std::string(kPin) + "00", "g" + std::string(kPin.substr(1)),
                           std::string(kPin.substr(0, 32)) + "." + std::string(kPin.substr(32))}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeFingerprint(text));
  }
}

// A default Watch has an empty check and reports kind "service". A check of " HTTPS " comes back
// as "https", so the kind is trimmed and lower-cased.
TEST(WatchdogValidationTest, WatchKind) {
  Watch w;
  EXPECT_EQ(watchKind(w), "service");
  w.check = " HTTPS ";
  EXPECT_EQ(watchKind(w), "https");
}

// Sets only the three fields that identify a watch; every other field keeps Watch's defaults, so
// equality in the hardening tests depends only on these three values and any flags the test sets.
Watch watch(std::string service, std::string check = "", std::string target = "") {
  Watch w;
  w.service = std::move(service);
  w.check = std::move(check);
  w.target = std::move(target);
  return w;
}

// Traces hardenWatchdog through a mixed list. The command check, the sshd watch, the TCP target
// without a host and the nginx watch with a mysql check are all dropped. The watch after the
// invalid one survives, so each refusal drops only its own watch. The pinned insecure watch is
// kept with allowInsecureTLS cleared. The " REDIS " TCP watch is dropped as a normalised duplicate
// of afterInvalid, and the survivor keeps its own text.
TEST(WatchdogValidationTest, HardeningKeepsOnlyWhatTheCycleCanRunSafely) {
  Watchdog in;
  in.enabled = true;
  Watch insecurePinned = watch("nginx", "https", "https://127.0.0.1/");
  insecurePinned.allowInsecureTLS = true;
  insecurePinned.tlsFingerprint = std::string(kPin);
  Watch keptPinned = insecurePinned;
  keptPinned.allowInsecureTLS = false;
  Watch invalid = watch("redis", "tcp", "6379");
  Watch afterInvalid = watch("redis", "tcp", "127.0.0.1:6379");
  in.watches = {watch("nginx", "Command", "true"),
                watch("sshd"),
                invalid,
                afterInvalid,
                watch("mysql", "mysql"),
                watch("nginx", "mysql"),
                insecurePinned,
                watch(" REDIS ", "TCP", " 127.0.0.1:6379"),
                watch("nginx")};
  // The "-f" network target is invalid, and the expected policy leaves lockup default-constructed,
  // so the whole lockup guard is reset rather than just that target being removed.
  in.lockup = LockupGuard{.network = true, .networkTargets = {"-f"}};
  in.keychain = KeychainGuardPolicy{.restore = true};

  Watchdog want;
  // Hardening writes the schema constant even though the input never set it.
  want.schema = kWatchdogSchema;
  want.enabled = true;
  want.watches = {afterInvalid, watch("mysql", "mysql"), keptPinned, watch("nginx")};
  want.keychain = KeychainGuardPolicy{.restore = true};
  // This compares the whole policy with operator==; on failure the PrintTo above shows both sides
  // as JSON.
  EXPECT_EQ(hardenWatchdog(in), want);

  // An insecure https watch without a pin turns the whole policy off; the
  // watch itself stays, with normal certificate trust.
  Watch unpinned = watch("nginx", "https", " HTTPS://127.0.0.1/");
  unpinned.allowInsecureTLS = true;
  in.watches = {unpinned};
  // With no pin to fall back on, hardening disables the policy instead of dropping the watch.
  Watchdog off = hardenWatchdog(in);
  EXPECT_FALSE(off.enabled);
  unpinned.allowInsecureTLS = false;
  EXPECT_EQ(off.watches, std::vector<Watch>{unpinned});
}

// Each row sets only the two times and reads them back after hardening.
TEST(WatchdogValidationTest, HardeningBoundsTheTimes) {
  struct Row {
    int64_t interval, minReboot, wantInterval, wantMinReboot;
  };
  // Intervals above 3600 are lowered to 3600, while 0, 5 and 10 pass through unchanged. A minimum
  // reboot time of 1 is raised to 300 and one above 604800 is lowered to it, while 0 and -1 are
  // kept. The last row shows that INT64_MAX and a very large interval clamp without overflow.
  const Row rows[] = {
      {0, 0, 0, 0},
      {5, -1, 5, -1},  // both mean the default where they are used
      {10, 1, 10, 300},
      {3600, 604800, 3600, 604800},
      {3601, 604801, 3600, 604800},
      {1'000'000'000'000, INT64_MAX, 3600, 604800},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.interval);
    Watchdog p;
    p.intervalSec = r.interval;
    p.minRebootSec = r.minReboot;
    Watchdog h = hardenWatchdog(p);
    EXPECT_EQ(h.intervalSec, r.wantInterval);
    EXPECT_EQ(h.minRebootSec, r.wantMinReboot);
  }
}

// Seventy watches on distinct ports are added, so only the count is over the limit. Hardening
// keeps them in order and drops the tail rather than refusing.
TEST(WatchdogValidationTest, HardeningKeepsAtMost64Watches) {
  Watchdog p;
  for (int i = 0; i < 70; ++i)
    p.watches.push_back(watch("nginx", "tcp", "127.0.0.1:" + std::to_string(1000 + i)));
  Watchdog h = hardenWatchdog(p);
  // ASSERT stops the test if the size is wrong, before back() is read.
  ASSERT_EQ(h.watches.size(), kMaxWatches);
  // The last watch kept is number 63 (port 1000 + 63), so exactly the first kMaxWatches survive.
  EXPECT_EQ(h.watches.back().target, "127.0.0.1:1063");
}

}  // namespace
}  // namespace qv::watchdog
