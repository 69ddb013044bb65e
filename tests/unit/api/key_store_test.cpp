/*
 * Tests the approved-key store and its nonce cache. They cover the reasons verifySigned gives and
 * the ±60 s window, replay refusal with per-key and total nonce bounds, refusal of bad or linked
 * files with the store then unavailable, enrolment validation, the file's format and mode, audit
 * records, the 128-key limit, and rollback when a save fails. The fixture builds a store on a
 * temporary file with a fake clock and a recording audit sink, loads it empty and enrols one
 * controller. Requests are signed with signRequest and converted by `values` into the header form
 * the store checks.
 */
#include "api/key_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "api/request_signing.h"
#include "core/text.h"
#include "core/time_text.h"
#include "support/fake_clock.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"

namespace qv::api {
namespace {

using testing::AuditRecord;
using testing::FakeClock;
using testing::readWholeFile;
using testing::RecordingAuditSink;
using testing::TempDir;

// All 32 seed bytes are `fill`, so equal fills give the same key. Fill 1 is the fixture's
// controller and fill 2 its observer, which is never enrolled unless a test adds it.
SigningKey seededKey(char fill) {
  auto key = SigningKey::fromSeed(std::string(32, fill));
  EXPECT_TRUE(key);
  return *key;
}

std::string pub(const SigningKey& k) { return base64Encode(k.publicKey()); }

// The conversion is positional. The fourth field is the one named `sign` in SigningHeaderValues.
SigningHeaderValues values(const SignatureHeaders& h) {
  return {h.keyID, h.timestamp, h.nonce, h.signature};
}

// Members initialise in declaration order. `dir` exists before `path` is taken from it, and
// `path`, `clock` and `audit` exist before `store` is built on them.
class KeyStoreTest : public ::testing::Test {
 protected:
  FakeClock clock;
  RecordingAuditSink audit;
  TempDir dir;
  std::string path = dir.file("keys.json");
  KeyStore store{path, clock, audit};
  SigningKey controller = seededKey(1);
  SigningKey observer = seededKey(2);

  // Loading with no file yet must succeed as an empty store. Enrolling the controller then writes
  // the file.
  void SetUp() override {
    ASSERT_TRUE(store.load());
    ASSERT_TRUE(store.addRole(pub(controller), "ops", "controller"));
  }
  int64_t now() { return unixSeconds(clock.now()); }
};

// Each case signs afresh with its own nonce, so replay never decides a result. `change` runs after
// signing, so the signature still covers the original values. The order of checks shows in the
// reasons: format checks come before key lookup. A 20-digit timestamp passes the format check but
// overflows as "bad timestamp". A signature or a leading zero that is well-formed still fails as
// "signature mismatch", because what was signed is the exact query order and the exact timestamp
// text.
TEST_F(KeyStoreTest, VerifySignedReasons) {
  const std::string longSig = std::string(88, 'A');  // decodes to 66 bytes
  struct Case {
    const char* name;
    std::function<void(SignatureHeaders&, std::string& target, std::string& body)> change;
    int64_t signedAtOffset = 0;  // signing time relative to the agent's clock
    std::string want;            // "" valid, "unsigned", or the reason
  };
  const Case cases[] = {
      {"valid", nullptr, 0, ""},
      {"exactly 60 seconds behind", nullptr, -60, ""},
      {"exactly 60 seconds ahead", nullptr, 60, ""},
      {"61 seconds behind", nullptr, -61, "timestamp outside window"},
      {"61 seconds ahead", nullptr, 61, "timestamp outside window"},
      {"no headers", [](auto& h, auto&, auto&) { h = {}; }, 0, "unsigned"},
      {"only the signature",
       [](auto& h, auto&, auto&) { h.keyID = h.timestamp = h.nonce = ""; }, 0,
       "incomplete signing headers"},
      {"missing nonce", [](auto& h, auto&, auto&) { h.nonce = ""; }, 0,
       "incomplete signing headers"},
      {"upper-case key id", [](auto& h, auto&, auto&) { h.keyID = toUpperAscii(h.keyID); }, 0,
       "invalid signing key id"},
      {"short key id", [](auto& h, auto&, auto&) { h.keyID.pop_back(); }, 0,
       "invalid signing key id"},
      {"timestamp with a sign", [](auto& h, auto&, auto&) { h.timestamp = "+" + h.timestamp; },
       0, "invalid signing timestamp"},
      {"21-digit timestamp",
       [](auto& h, auto&, auto&) { h.timestamp = "000000000001765800000"; }, 0,
       "invalid signing timestamp"},
      {"7-character nonce", [](auto& h, auto&, auto&) { h.nonce = "abcdefg"; }, 0,
       "invalid signing nonce"},
      {"129-character nonce", [](auto& h, auto&, auto&) { h.nonce = std::string(129, 'n'); }, 0,
       "invalid signing nonce"},
      {"nonce with a dot", [](auto& h, auto&, auto&) { h.nonce = "abcd.efgh"; }, 0,
       "invalid signing nonce"},
      {"87-character signature", [](auto& h, auto&, auto&) { h.signature.pop_back(); }, 0,
       "invalid signing signature"},
      {"unknown key", [](auto& h, auto&, auto&) { h.keyID = std::string(32, 'a'); }, 0,
       "signing key not approved"},
      {"20 digits beyond 64 bits",
       [](auto& h, auto&, auto&) { h.timestamp = "99999999999999999999"; }, 0, "bad timestamp"},
      {"signature not base64",
       [](auto& h, auto&, auto&) { h.signature = std::string(87, '!') + "="; }, 0,
       "bad signature encoding"},
      {"signature decodes to 66 bytes", [&](auto& h, auto&, auto&) { h.signature = longSig; }, 0,
       "bad signature encoding"},
      {"body changed", [](auto&, auto&, auto& body) { body += "x"; }, 0, "signature mismatch"},
      {"query in another order",
       [](auto&, auto& target, auto&) { target = "/logs?lines=50&source=os"; }, 0,
       "signature mismatch"},
      {"timestamp with a leading zero",
       [](auto& h, auto&, auto&) { h.timestamp = "0" + h.timestamp; }, 0, "signature mismatch"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string target = "/logs?source=os&lines=50";
    std::string body = "{\"a\":1}";
    auto h = signRequest(controller, "GET", target, body, now() + c.signedAtOffset,
                         "nonce-case-" + std::to_string(++n));
    ASSERT_TRUE(h);
    // `change` is null for the valid and window cases, which verify the headers exactly as signed.
    if (c.change) c.change(*h, target, body);
    SignedCheck got = store.verifySigned(
        "GET", target, body, values(*h), clock.now());
    switch (got.outcome) {
      case SignedCheck::Outcome::kValid:
        EXPECT_EQ(c.want, "") << c.name;
        EXPECT_EQ(got.key.keyID, controller.keyID()) << c.name;
        break;
      case SignedCheck::Outcome::kUnsigned:
        EXPECT_EQ(c.want, "unsigned") << c.name;
        break;
      case SignedCheck::Outcome::kInvalid:
        EXPECT_EQ(got.reason, c.want) << c.name;
        break;
    }
  }
}

TEST_F(KeyStoreTest, NonceReplayWithinTwoMinutesOnlyForValidSignatures) {
  // Each call re-signs with the current clock reading, so the timestamp stays inside the window
  // after the clock advances.
  auto verify = [&](const std::string& nonce, int64_t signedAt) {
    auto h = signRequest(controller, "GET", "/metrics", "", signedAt, nonce);
    auto got = store.verifySigned("GET", "/metrics", "", values(*h),
                                  clock.now());
    return got.outcome == SignedCheck::Outcome::kValid ? std::string("valid") : got.reason;
  };
  // A bad signature with this nonce must not consume it.
  auto bad = signRequest(observer, "GET", "/metrics", "", now(), "nonce-aaaa");
  // The signature is the observer's, but the key id points at the enrolled controller. The request
  // reaches the signature check and fails there, and the nonce stays unused, as the next call
  // proves.
  bad->keyID = controller.keyID();
  EXPECT_EQ(store.verifySigned("GET", "/metrics", "", values(*bad),
                               clock.now())
                .reason,
            "signature mismatch");
  EXPECT_EQ(verify("nonce-aaaa", now()), "valid");
  EXPECT_EQ(verify("nonce-aaaa", now()), "nonce replay");
  EXPECT_EQ(verify("nonce-bbbb", now()), "valid");
  clock.advance(std::chrono::seconds(120));
  // The nonce is remembered for 120 s, inclusive. It is free again only at 121 s.
  EXPECT_EQ(verify("nonce-aaaa", now()), "nonce replay");  // still within two minutes
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(verify("nonce-aaaa", now()), "valid");
}

// An observer's burst fills its own share of the replay cache only: the
// controller reads and revokes it at once, and a replay is still refused.
TEST_F(KeyStoreTest, AnObserversFloodLeavesTheControllerIn) {
  ASSERT_TRUE(store.addRole(pub(observer), "scrape", "observer"));
  auto verify = [&](const SigningKey& key, const std::string& method, const std::string& nonce) {
    auto h = signRequest(key, method, "/keys", "", now(), nonce);
    auto got = store.verifySigned(method, "/keys", "", values(*h), clock.now());
    return got.outcome == SignedCheck::Outcome::kValid ? std::string("valid") : got.reason;
  };
  size_t accepted = 0;
  for (size_t i = 0; i < kNoncesPerKey + 100; ++i) {
    if (verify(observer, "GET", "flood-" + std::to_string(i)) == "valid") ++accepted;
  }
  EXPECT_EQ(accepted, kNoncesPerKey);
  EXPECT_EQ(verify(controller, "GET", "controller-read"), "valid");
  EXPECT_EQ(verify(controller, "GET", "controller-read"), "nonce replay");
  EXPECT_EQ(verify(controller, "DELETE", "controller-revoke"), "valid");
  EXPECT_TRUE(store.remove(observer.keyID()));
  EXPECT_EQ(verify(observer, "GET", "after-revocation"), "signing key not approved");
}

// The checks before the body give verifySigned's reasons, and consume no nonce.
TEST_F(KeyStoreTest, HeaderChecksRefuseAsVerificationWouldAndKeepTheNonce) {
  auto h = signRequest(controller, "GET", "/metrics", "", now(), "nonce-head");
  ASSERT_TRUE(h);
  EXPECT_EQ(store.checkSigningHeaders(values(*h), clock.now()).outcome, SignedCheck::Outcome::kValid);
  EXPECT_EQ(store.verifySigned("GET", "/metrics", "", values(*h), clock.now()).outcome,
            SignedCheck::Outcome::kValid);
  auto stranger = signRequest(observer, "GET", "/metrics", "", now(), "nonce-stranger");
  EXPECT_EQ(store.checkSigningHeaders(values(*stranger), clock.now()).reason, "signing key not approved");
  auto old = signRequest(controller, "GET", "/metrics", "", now() - 61, "nonce-old");
  EXPECT_EQ(store.checkSigningHeaders(values(*old), clock.now()).reason, "timestamp outside window");
  SigningHeaderValues partial = values(*h);
  partial.sign = "";
  EXPECT_EQ(store.checkSigningHeaders(partial, clock.now()).reason, "incomplete signing headers");
  EXPECT_EQ(store.checkSigningHeaders({}, clock.now()).outcome, SignedCheck::Outcome::kUnsigned);
}

// The flooder fills its share at t0, and a new nonce is then refused for it alone. Another key is
// accepted even with the same nonce text. At +120 s the share is still full. At +121 s its entries
// have aged out, so "fresh-one" is accepted, and repeating it at once is a replay.
TEST(NonceCacheTest, AKeyOverItsShareIsRefusedAloneUntilEntriesAge) {
  NonceCache cache;
  Clock::WallTime t0{std::chrono::seconds(1000)};
  for (size_t i = 0; i < kNoncesPerKey; ++i) {
    ASSERT_TRUE(cache.registerNonce("flooder", "n" + std::to_string(i), t0));
  }
  EXPECT_FALSE(cache.registerNonce("flooder", "fresh-one", t0)) << "over its share";
  EXPECT_TRUE(cache.registerNonce("other", "fresh-one", t0)) << "another key goes on";
  EXPECT_TRUE(cache.registerNonce("other", "n0", t0)) << "nonces are per key";
  EXPECT_FALSE(cache.registerNonce("other", "n0", t0 + std::chrono::seconds(120))) << "a replay";
  EXPECT_FALSE(cache.registerNonce("flooder", "fresh-one", t0 + std::chrono::seconds(120)));
  EXPECT_TRUE(cache.registerNonce("flooder", "fresh-one", t0 + std::chrono::seconds(121)));
  EXPECT_FALSE(cache.registerNonce("flooder", "fresh-one", t0 + std::chrono::seconds(121)));
}

// keys × kNoncesPerKey fills the cache exactly to kMaxRememberedNonces. At +60 s a new key is
// refused because the total is full, although its own share is empty. At +121 s every old entry
// has aged out, and the size after the accepted nonce is 1.
TEST(NonceCacheTest, TheTotalIsBoundedAndFreedAsEntriesAge) {
  NonceCache cache;
  Clock::WallTime t0{std::chrono::seconds(1000)};
  const size_t keys = kMaxRememberedNonces / kNoncesPerKey;
  for (size_t k = 0; k < keys; ++k) {
    for (size_t i = 0; i < kNoncesPerKey; ++i) {
      ASSERT_TRUE(cache.registerNonce("key" + std::to_string(k), "n" + std::to_string(i), t0));
    }
  }
  EXPECT_EQ(cache.size(), kMaxRememberedNonces);
  EXPECT_FALSE(cache.registerNonce("late", "n", t0 + std::chrono::seconds(60)));
  EXPECT_TRUE(cache.registerNonce("late", "n", t0 + std::chrono::seconds(121)));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(KeyStoreLoadTest, RefusesBadFiles) {
  FakeClock clock;
  RecordingAuditSink audit;
  TempDir dir;
  std::string good;
  {
    // A store in its own scope writes a valid file to seed.json. That text becomes the "written by
    // the store" case and the target of the link below.
    KeyStore s(dir.file("seed.json"), clock, audit);
    ASSERT_TRUE(s.addRole(pub(seededKey(1)), "ops", "controller"));
    good = readWholeFile(dir.file("seed.json"));
  }
  // Builds one entry whose keyID matches the key from `seed`. With the same seed, two entries
  // describe the same key, which is what the duplicate case uses.
  auto entry = [&](std::string role, bool readOnly, std::string label = "x",
                   std::string addedAt = "2026-01-01T00:00:00Z", char seed = 3) {
    SigningKey k = seededKey(seed);
    Json j = {{"keyID", k.keyID()}, {"publicKeyBase64", pub(k)}, {"label", label},
              {"addedAt", addedAt}, {"role", role},       {"readOnly", readOnly}};
    return j;
  };
  auto file = [](std::initializer_list<Json> entries) {
    Json a = Json::array();
    for (const auto& e : entries) a.push_back(e);
    return encodeJson(a);
  };
  Json wrongID = entry("controller", false);
  wrongID["keyID"] = std::string(32, 'f');
  Json extraField = entry("controller", false);
  extraField["extra"] = 1;
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // "" loads
  };
  // An empty role with readOnly false loads as a controller. The same empty role with readOnly
  // true is an observer only, so that file has no controller. An empty array is refused as well.
  const Case cases[] = {
      {"written by the store", good, ""},
      {"legacy entry without a role is a controller", file({entry("", false)}), ""},
      {"empty file", "", "approved-key store is invalid"},
      {"not json", "[", "approved-key store is invalid"},
      {"empty array", "[]", "approved-key store is invalid"},
      {"object", "{}", "approved-key store is invalid"},
      {"unknown role", file({entry("admin", false)}), "approved-key store contains an invalid entry"},
      {"key id not matching", file({wrongID}), "approved-key store contains an invalid entry"},
      {"unknown field", file({extraField}), "approved-key store contains an invalid entry"},
      {"bad time", file({entry("controller", false, "x", "yesterday")}),
       "approved-key store contains an invalid entry"},
      {"tab in label", file({entry("controller", false, "a\tb")}),
       "approved-key store contains an invalid entry"},
      {"duplicate", file({entry("controller", false), entry("observer", true)}),
       "approved-key store contains a duplicate key"},
      {"only an observer", file({entry("", true)}), "approved-key store has no controller key"},
  };
  for (const auto& c : cases) {
    std::string p = dir.write("keys.json", c.content);
    KeyStore s(p, clock, audit);
    auto st = s.load();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message;
      EXPECT_FALSE(s.loadError()) << c.name;
      EXPECT_EQ(s.count(), 1u) << c.name;
      EXPECT_EQ(s.roleCounts().at("controller"), 1u) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message, c.want) << c.name;
      EXPECT_EQ(st.error().kind, ErrorKind::kInvalid) << c.name;
      ASSERT_TRUE(s.loadError()) << c.name;
      EXPECT_FALSE(s.bootstrapAvailable()) << c.name;
      auto refused = s.addRole(pub(seededKey(9)), "x", "");
      EXPECT_EQ(refused.error().message, "approved-key store is unavailable") << c.name;
      EXPECT_EQ(refused.error().kind, ErrorKind::kUnavailable) << c.name;
      auto h = signRequest(seededKey(3), "GET", "/", "", unixSeconds(clock.now()), "abcdefgh");
      EXPECT_EQ(s.verifySigned("GET", "/", "", values(*h),
                               clock.now())
                    .reason,
                "approved-key store unavailable")
          << c.name;
    }
  }
  // A symbolic link in place of the file is not followed.
  std::filesystem::remove(dir.file("keys.json"));
  // The link points at the valid seed file, so the refusal comes from the link itself and not from
  // its content.
  std::filesystem::create_symlink(dir.file("seed.json"), dir.file("keys.json"));
  KeyStore linked(dir.file("keys.json"), clock, audit);
  auto linkedLoad = linked.load();
  EXPECT_EQ(linkedLoad.error().message, "approved-key store cannot be read safely");
  EXPECT_EQ(linkedLoad.error().kind, ErrorKind::kUnavailable);
}

TEST_F(KeyStoreTest, EnrolmentRulesAndPersistence) {
  // The fixture already enrolled a controller, so bootstrap is closed.
  EXPECT_FALSE(store.bootstrapAvailable());
  // Written sorted, indented, without a final line feed, private.
  std::string content = readWholeFile(path);
  EXPECT_EQ(content.front(), '[');
  EXPECT_EQ(content.back(), ']');
  EXPECT_NE(content.find("\n  {"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared. The file must be readable and writable by its owner
  // alone, mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Case {
    const char* name;
    std::string publicKey, label, role;
    std::string want;
    ErrorKind kind = ErrorKind::kInvalid;
  };
  // A 257-character key text is refused before decoding. A 31-byte key decodes but has the wrong
  // length. Demoting the only controller is kRefused, not kInvalid.
  const Case cases[] = {
      {"too long key text", std::string(257, 'A'), "x", "", "invalid public key"},
      {"31-byte key", base64Encode(std::string(31, 'k')), "x", "", "invalid public key"},
      {"unknown role", pub(observer), "x", "admin", "invalid key role"},
      {"label of spaces", pub(observer), "   ", "observer", "invalid key label"},
      {"label with a tab", pub(observer), "a\tb", "observer", "invalid key label"},
      {"label of 121 bytes", pub(observer), std::string(121, 'l'), "observer", "invalid key label"},
      {"last controller demoted", pub(controller), "ops", "observer",
       std::string(kLastControllerDemote), ErrorKind::kRefused},
  };
  // The audit log is cleared so the fixture's own enrolment does not count. The refusals below
  // must add no records.
  audit.clear();
  for (const auto& c : cases) {
    auto got = store.addRole(c.publicKey, c.label, c.role);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.want) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
  }
  EXPECT_EQ(readWholeFile(path), content);  // refusals leave the file unchanged
  EXPECT_TRUE(audit.records().empty()) << "refusals are not audited";

  // Re-enrolment replaces label and role; then the old controller may be demoted.
  ASSERT_TRUE(store.addRole(pub(observer), "  watcher ", "controller"));
  auto relabelled = store.addRole(pub(observer), "watcher 2", "controller");
  ASSERT_TRUE(relabelled);
  EXPECT_EQ(relabelled->label, "watcher 2");
  // The demotion is allowed now, because the observer's key was re-enrolled as a controller.
  ASSERT_TRUE(store.addRole(pub(controller), "ops", "observer"));
  EXPECT_EQ(store.remove(observer.keyID()).error().message, kLastControllerRevoke);
  EXPECT_EQ(store.remove(std::string(32, 'e')).error().message, "approved key not found");
  EXPECT_EQ(store.remove(std::string(32, 'e')).error().kind, ErrorKind::kNotFound);
  // A malformed id is kInvalid. A well-formed id that is not enrolled is kNotFound.
  EXPECT_EQ(store.remove("XYZ").error().kind, ErrorKind::kInvalid);
  ASSERT_TRUE(store.remove(controller.keyID()));
  // Enrolments are audited with their label, and the revocation with an empty one. The refused
  // removals above leave no record.
  const std::vector<AuditRecord> audited = {
      {"key_enroll", observer.keyID(), "  watcher ", true},
      {"key_enroll", observer.keyID(), "watcher 2", true},
      {"key_enroll", controller.keyID(), "ops", true},
      {"key_revoke", controller.keyID(), "", true},
  };
  EXPECT_EQ(audit.records(), audited);

  KeyStore reloaded(path, clock, audit);
  ASSERT_TRUE(reloaded.load());
  auto keys = reloaded.list();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].label, "watcher 2");
  EXPECT_EQ(keys[0].role, "controller");
  // addedAt is the reading of the fake clock, which this test never advances.
  EXPECT_EQ(keys[0].addedAt, "2025-12-15T12:00:00Z");
}

TEST_F(KeyStoreTest, LimitOf128Keys) {
  // The fixture's controller plus 127 observers makes 128 keys. Seed byte 0 is i, byte 1 is 'x'
  // and the rest are zero, so no seed matches a seededKey fill.
  for (int i = 1; i < 128; ++i) {
    std::string seed(32, '\0');
    seed[0] = static_cast<char>(i);
    seed[1] = 'x';
    auto k = SigningKey::fromSeed(seed);
    ASSERT_TRUE(store.addRole(pub(*k), "k" + std::to_string(i), "observer")) << i;
  }
  // Key 7 is new, so the 129th enrolment is refused as kTooLarge.
  auto refused = store.addRole(pub(seededKey(7)), "one too many", "observer");
  EXPECT_EQ(refused.error().message, "approved key limit reached");
  EXPECT_EQ(refused.error().kind, ErrorKind::kTooLarge);
  // An existing key may still be re-enrolled at the limit.
  EXPECT_TRUE(store.addRole(pub(controller), "ops renamed", "controller"));
}

TEST(KeyStoreSaveTest, FailedSaveRestoresMemory) {
  FakeClock clock;
  RecordingAuditSink audit;
  TempDir dir;
  KeyStore store(dir.file("keys.json"), clock, audit);
  ASSERT_TRUE(store.load());
  // A directory with content at the file's path makes the save fail after the in-memory change.
  std::filesystem::create_directories(dir.file("keys.json/occupied"));  // rename cannot replace it
  EXPECT_EQ(store.addRole(pub(seededKey(1)), "ops", "").error().message,
            "could not persist approved key");
  // After the failed save, memory is back as it was: no keys, bootstrap open again, and no audit
  // record of the enrolment.
  EXPECT_EQ(store.count(), 0u);
  EXPECT_TRUE(store.bootstrapAvailable());
  EXPECT_TRUE(audit.records().empty());
}

}  // namespace
}  // namespace qv::api
