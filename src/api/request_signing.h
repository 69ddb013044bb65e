// Ed25519 request signing shared by the agent (verification) and
// qvwarden-ctl (signing): the key id rule, the six-line canonical string, and
// the base64 and SHA-256 helpers both sides need to agree on byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::api {

inline constexpr std::string_view kKeyHeader = "X-Qv-Key";
inline constexpr std::string_view kTimestampHeader = "X-Qv-Timestamp";
inline constexpr std::string_view kNonceHeader = "X-Qv-Nonce";
inline constexpr std::string_view kSignHeader = "X-Qv-Sign";
inline constexpr std::string_view kCanonicalTag = "QV1";
inline constexpr size_t kEd25519KeyBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

// Standard base64 with "=" fill; decoding refuses anything else.
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

std::string sha256Hex(std::string_view bytes);

// First 16 bytes of SHA-256 of the raw 32-byte public key, lower-case hex.
std::string keyIDFor(std::string_view rawPublicKey);

// "QV1", METHOD, target, timestamp, nonce, hex SHA-256 of the body, joined by "\n".
std::string canonicalString(std::string_view method, std::string_view target,
                            std::string_view timestamp, std::string_view nonce,
                            std::string_view body);

// Pure Ed25519 verification; false for a malformed key or signature.
bool ed25519Verify(std::string_view rawPublicKey, std::string_view message,
                   std::string_view signature);

// Random nonce of 32 characters from A-Z, a-z, 0-9, "-" and "_".
std::string randomNonce();

// An Ed25519 private key held by a controller.
class SigningKey {
 public:
  static Result<SigningKey> generate();
  static Result<SigningKey> fromSeed(std::string_view seed32);

  const std::string& seed() const { return seed_; }
  const std::string& publicKey() const { return publicKey_; }  // raw 32 bytes
  std::string keyID() const { return keyIDFor(publicKey_); }
  Result<std::string> sign(std::string_view message) const;  // raw 64 bytes

 private:
  std::string seed_;
  std::string publicKey_;
};

struct SignatureHeaders {
  std::string keyID;
  std::string timestamp;
  std::string nonce;
  std::string signature;  // base64
};

// The four header values for one request signed at `unixTime`.
Result<SignatureHeaders> signRequest(const SigningKey& key, std::string_view method,
                                     std::string_view target, std::string_view body,
                                     int64_t unixTime, std::string nonce);

}  // namespace qv::api
