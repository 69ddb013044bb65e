// The pairing proof: the nonce rule, the proof against a vector computed
// apart from this code (Python's hmac module), and "/pair-proof" over a real
// key store and bearer credential.
#include "api/pair_proof.h"

#include <gtest/gtest.h>

#include <string>

#include "api/pair_proof_routes.h"
#include "api/request_signing.h"
#include "support/fake_clock.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"

namespace qv::api {
namespace {

// The route fixture uses this as the bearer credential, and the proof test uses it as the HMAC
// key; a credential without this form makes the route answer that pairing is not available.
const std::string kPairing = "qvwarden-pair-v1-0123456789abcdef0123456789abcdef";
// A 64-character hex fingerprint that every route in the fixture is bound to.
const std::string kFingerprint(64, 'a');

// Accepted nonces are hex of even length from 32 to 128 characters, in either case: 31, 33 and 129
// characters are refused, and so are a non-hex character and the empty string.
TEST(PairProofTest, NonceRule) {
  struct Case {
    std::string nonce;
    bool want;
  } cases[] = {{std::string(32, 'a'), true},  {std::string(128, 'f'), true},
               {std::string(31, 'a'), false}, {std::string(129, 'a'), false},
               {std::string(33, 'a'), false}, {std::string(30, 'a') + "0g", false},
               {std::string(32, 'A'), true},  {"", false}};
  for (const auto& c : cases) EXPECT_EQ(validPairingNonce(c.nonce), c.want) << c.nonce;
}

// The key is the entire credential, prefix included, so appending one character changes the proof.
TEST(PairProofTest, HmacKeyedWithTheWholeCredential) {
  // hmac.new(credential, label + fingerprint + "\n" + nonce, sha256)
  std::string fingerprint;
  for (int i = 0; i < 32; ++i) fingerprint += "ab";
  std::string nonce;
  // 16 repetitions of "0f" give 32 characters, the shortest nonce the rule accepts.
  for (int i = 0; i < 16; ++i) nonce += "0f";
  const std::string want = "2ad1d85f7ddfba6beb72228bc01dc5a0cf3cc93765c4b17cc6fc08dbdc19ba40";
  EXPECT_EQ(pairingProof(kPairing, fingerprint, nonce), want);
  // An upper-cased first pair gives the same digest, so both inputs are lower-cased before
  // hashing.
  EXPECT_EQ(pairingProof(kPairing, "AB" + fingerprint.substr(2), "0F" + nonce.substr(2)), want)
      << "fingerprint and nonce are lower-cased";
  EXPECT_NE(pairingProof(kPairing + "x", fingerprint, nonce), want);
}

class PairProofRouteTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakeClock clock;
  testing::RecordingAuditSink audit;
  KeyStore keys{dir.file("keys.json"), clock, audit};
  std::unique_ptr<BearerCredential> bearer;

  void SetUp() override { useCredential(kPairing); }
  void useCredential(const std::string& token) {
    // Only the bearer is replaced; the key store and its enrolments carry over between
    // credentials.
    bearer = std::make_unique<BearerCredential>(dir.path(), token, audit);
  }
  HttpResponse get(const std::string& method, const std::string& query) {
    // The route is rebuilt on each call so it sees whichever bearer is current.
    Route route = pairProofRoute(keys, *bearer, kFingerprint);
    EXPECT_FALSE(route.auth) << "reachable without authentication";
    HttpRequest req;
    req.method = method;
    req.path = "/pair-proof";
    req.rawQuery = query;
    req.target = "/pair-proof" + (query.empty() ? "" : "?" + query);
    HttpResponse res;
    route.handler(req, res);
    return res;
  }
};

TEST_F(PairProofRouteTest, UnavailableStates) {
  const std::string query = "nonce=" + std::string(32, 'a');
  // A store whose file does not exist yet loads as empty, so pairing is open and the proof is
  // served.
  ASSERT_TRUE(keys.load());
  EXPECT_EQ(get("GET", query).status, 200);

  HttpResponse post = get("POST", query);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");
  EXPECT_EQ(post.header("Allow").value_or(""), "GET");

  // These steps run in order on one fixture, and each step changes the state the next one sees.
  useCredential("ordinary-credential-0123456789abcdef");
  HttpResponse ordinary = get("GET", query);
  EXPECT_EQ(ordinary.status, 404);
  EXPECT_EQ(ordinary.body, "pairing is not available on this monitor\n");

  useCredential(kPairing);
  auto key = SigningKey::generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(keys.addFirstController(base64Encode(key->publicKey()), "first"));
  EXPECT_EQ(get("GET", query).status, 404) << "a key is enrolled";

  // The malformed store is routed by hand because the fixture's helper always uses the fixture's
  // own store; a store that failed to load is treated like one with a key.
  dir.write("broken/keys.json", "{not json");
  KeyStore broken(dir.file("broken/keys.json"), clock, audit);
  EXPECT_FALSE(broken.load());
  Route route = pairProofRoute(broken, *bearer, kFingerprint);
  HttpRequest req;
  req.method = "GET";
  req.path = "/pair-proof";
  req.rawQuery = query;
  HttpResponse res;
  route.handler(req, res);
  EXPECT_EQ(res.status, 404) << "a store that failed to load";
}

}  // namespace
}  // namespace qv::api
