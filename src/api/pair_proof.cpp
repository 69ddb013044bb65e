/*
 * Recognises pairing credentials, checks the proof nonce's form and computes the proof itself with
 * OpenSSL's one-shot HMAC-SHA256.
 */
#include "api/pair_proof.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "core/text.h"

namespace qv::api {

bool pairingCredential(std::string_view credential) { return startsWith(credential, kPairingPrefix); }

bool validPairingNonce(std::string_view nonce) {
  // A 31-digit or a 33-digit nonce fails here before its characters are looked at.
  if (nonce.size() < kMinPairingNonce || nonce.size() > kMaxPairingNonce || nonce.size() % 2 != 0) {
    return false;
  }
  return std::all_of(nonce.begin(), nonce.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string pairingProof(std::string_view credential, std::string_view fingerprint,
                         std::string_view nonce) {
  std::string message(kPairProofLabel);
  // Fingerprint and nonce are lower-cased, so the same values in either case give the same proof
  // on both sides.
  message += toLowerAscii(fingerprint);
  message += '\n';
  message += toLowerAscii(nonce);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), credential.data(), static_cast<int>(credential.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
           &length) == nullptr) {
    // An empty string marks an HMAC failure; a real proof is 64 hex digits.
    return "";
  }
  return hexLower(std::span<const unsigned char>(digest, length));
}

}  // namespace qv::api
