/*
 * Checks request signing against a shared vector file. A key built from the stored seed must
 * reproduce the stored public key, key ID, canonical strings and signatures exactly, and
 * verification must reject an altered message. It also tests that base64 decoding accepts only
 * padded standard-alphabet text, and that random nonces are 32 characters from the URL-safe
 * alphabet.
 */
#include "api/request_signing.h"

#include <gtest/gtest.h>

#include "core/state_files.h"
#include "core/text.h"
#include "json/json.h"

namespace qv::api {
namespace {

// Turns each pair of hex digits into one byte. A trailing odd digit is dropped because the loop
// needs two characters left, and std::stoi throws if a pair does not start with a hex digit.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(SigningVectorsTest, SharedVectorsAgreeByteForByte) {
  auto text = readFile(QV_SOURCE_DIR "/tests/data/signing_vectors.json");
  ASSERT_TRUE(text) << text.error().message;
  auto vectors = parseJson(*text);
  ASSERT_TRUE(vectors);
  // Ed25519 signing is deterministic, so the same seed and canonical string must give the stored
  // signature byte for byte.
  auto key = SigningKey::fromSeed(fromHex((*vectors)["seedHex"].get<std::string>()));
  ASSERT_TRUE(key);
  EXPECT_EQ(base64Encode(key->publicKey()), (*vectors)["publicKeyBase64"]);
  EXPECT_EQ(keyIDFor(key->publicKey()), (*vectors)["keyID"]);
  ASSERT_FALSE((*vectors)["cases"].empty());
  for (const Json& c : (*vectors)["cases"]) {
    std::string target = c["target"];
    auto body = base64Decode(c["bodyBase64"].get<std::string>());
    ASSERT_TRUE(body) << target;
    std::string canonical =
        canonicalString(c["method"].get<std::string>(), target, c["timestamp"].get<std::string>(),
                        c["nonce"].get<std::string>(), *body);
    EXPECT_EQ(canonical, c["canonical"]) << target;
    auto sig = key->sign(canonical);
    ASSERT_TRUE(sig);
    EXPECT_EQ(base64Encode(*sig), c["signatureBase64"]) << target;
    auto want = base64Decode(c["signatureBase64"].get<std::string>());
    ASSERT_TRUE(want);
    EXPECT_TRUE(ed25519Verify(key->publicKey(), canonical, *want)) << target;
    // Appending a single byte to the signed text must make verification fail.
    EXPECT_FALSE(ed25519Verify(key->publicKey(), canonical + "x", *want)) << target;
  }
}

// The inputs leave one, two, three or zero bytes in the last group, so they need two, one or no
// fill characters. The last input adds NUL and 0xff bytes.
TEST(Base64Test, RoundTripsAndRefusesNonStandardText) {
  for (const std::string& raw : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                 std::string("foob"), std::string("\0\xff\x10", 3)}) {
    auto back = base64Decode(base64Encode(raw));
    ASSERT_TRUE(back) << raw;
    EXPECT_EQ(*back, raw);
  }
  const char* refused[] = {"Zg",       // missing fill
                           "Zg=",      // short fill
                           "Zh==",     // non-zero unused bits
                           "Zm9v\n",   // line break
                           "Zm-v",     // URL alphabet
                           "=Zm9",     // fill first
                           "Zg==Zg=="};  // fill in the middle
  for (const char* text : refused) EXPECT_FALSE(base64Decode(text)) << text;
}

TEST(NonceTest, RandomNoncesUseTheAllowedAlphabet) {
  // Two fresh nonces must differ, so each call draws new random text.
  std::string a = randomNonce(), b = randomNonce();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::api
