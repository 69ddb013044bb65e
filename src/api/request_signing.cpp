/*
 * Builds and checks Ed25519 request signatures through OpenSSL. `canonicalString` joins the tag,
 * the upper-cased method, the target, the timestamp, the nonce and the hex SHA-256 of the body.
 * `signRequest` signs that string with a `SigningKey` and puts the header values, the signature in
 * base64, into `SignatureHeaders`. The verifying side rebuilds the same string and calls
 * `ed25519Verify`. The base64 codec is strict, so each byte string has exactly one accepted
 * encoding.
 */
#include "api/request_signing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "core/text.h"

namespace qv::api {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of `kAlphabet`; -1 for any other character, '=' included, so the decoder handles
// padding itself.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Deleters for `unique_ptr`, so every early return frees the OpenSSL key and context.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

// Every three input bytes become four characters; e.g. 4 bytes give 4 characters and then "xx==",
// and the reserve is (4+2)/3*4 = 8.
std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // One leftover byte fills only 12 bits, so it gives two characters and "=="; two leftover
    // bytes give three characters and "=".
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The length must be a multiple of 4, and '=' is accepted only at position 2 or 3 of the final
// group. Once '=' has been seen, any other character is refused, so "Q=A=" fails. An empty text
// decodes to an empty string.
std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++pad;
        // Padding still shifts, so `v` stays 24 bits wide and the byte extraction below is the
        // same for every group.
        v <<= 6;
        continue;
      }
      int d = base64Value(c);
      if (d < 0 || pad > 0) return std::nullopt;
      v = (v << 6) | uint32_t(d);
    }
    // Unused bits of the last character must be zero (one encoding per value).
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    // Pad 2 keeps one byte, pad 1 keeps two and no pad keeps three; e.g. "QQ==" gives v =
    // 0x410000, whose low 16 bits are zero, and yields the single byte 0x41.
    out += char((v >> 16) & 0xFF);
    if (pad < 2) out += char((v >> 8) & 0xFF);
    if (pad < 1) out += char(v & 0xFF);
  }
  return out;
}

// The 32-byte digest as 64 lower-case hex characters; an empty body also yields a 64-character
// hash.
std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytesOf(bytes), bytes.size(), digest.data());
  return hexLower(std::span<const unsigned char>(digest));
}

// Keeps 16 of the 32 digest bytes, giving 32 hex characters. The key's length is not checked here.
std::string keyIDFor(std::string_view rawPublicKey) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytesOf(rawPublicKey), rawPublicKey.size(), digest.data());
  return hexLower(std::span<const unsigned char>(digest.data(), 16));
}

// Upper-casing the method makes "get" and "GET" sign the same bytes. The body enters only as its
// hash. There is no trailing newline.
std::string canonicalString(std::string_view method, std::string_view target,
                            std::string_view timestamp, std::string_view nonce,
                            std::string_view body) {
  std::string out(kCanonicalTag);
  out += '\n';
  out += toUpperAscii(method);
  out += '\n';
  out += target;
  out += '\n';
  out += timestamp;
  out += '\n';
  out += nonce;
  out += '\n';
  out += sha256Hex(body);
  return out;
}

// Wrong sizes are refused before any OpenSSL call. Ed25519 takes no separate digest, so the digest
// arguments are null and the one-shot `EVP_DigestVerify` is used. Only a result of exactly 1
// counts as valid.
bool ed25519Verify(std::string_view rawPublicKey, std::string_view message,
                   std::string_view signature) {
  if (rawPublicKey.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) {
    return false;
  }
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytesOf(rawPublicKey),
                                          rawPublicKey.size()));
  if (!key) return false;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), bytesOf(signature), signature.size(), bytesOf(message),
                          message.size()) == 1;
}

// On a failure of the random source the result is an empty string, not a 32-character nonce.
std::string randomNonce() {
  static constexpr std::string_view kNonceChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  std::string out;
  // Masking to the low 6 bits maps the 256 byte values onto the 64 symbols, four values each.
  for (unsigned char b : raw) out += kNonceChars[b & 63];  // 64 symbols: no bias
  return out;
}

// Accepts only a 32-byte seed, derives the public key and requires it to be 32 bytes. The seed
// itself is kept, and `sign` rebuilds the key from it.
Result<SigningKey> SigningKey::fromSeed(std::string_view seed32) {
  if (seed32.size() != kEd25519KeyBytes) return fail("ed25519 seed must be 32 bytes");
  PkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(seed32), seed32.size()));
  if (!key) return fail("invalid ed25519 seed");
  std::string pub(kEd25519KeyBytes, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) !=
          1 ||
      len != kEd25519KeyBytes) {
    return fail("cannot derive ed25519 public key");
  }
  SigningKey out;
  out.seed_ = std::string(seed32);
  out.publicKey_ = std::move(pub);
  return out;
}

// 32 random bytes go through `fromSeed`, so generated and loaded keys pass the same checks.
Result<SigningKey> SigningKey::generate() {
  std::string seed(kEd25519KeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(seed.size())) !=
      1) {
    return fail("random source failed");
  }
  return fromSeed(seed);
}

// Builds a fresh OpenSSL key and context on each call, so concurrent calls share no OpenSSL
// object. A result shorter than 64 bytes counts as failure.
Result<std::string> SigningKey::sign(std::string_view message) const {
  PkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytesOf(seed_), seed_.size()));
  if (!key) return fail("invalid ed25519 seed");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("ed25519 signing unavailable");
  }
  std::string sig(kEd25519SignatureBytes, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     bytesOf(message), message.size()) != 1 ||
      len != kEd25519SignatureBytes) {
    return fail("ed25519 signing failed");
  }
  return sig;
}

// The same timestamp and nonce strings are stored in the headers and signed, so a verifier
// rebuilding the canonical string from the headers gets identical bytes. A signing error is passed
// on unchanged.
Result<SignatureHeaders> signRequest(const SigningKey& key, std::string_view method,
                                     std::string_view target, std::string_view body,
                                     int64_t unixTime, std::string nonce) {
  SignatureHeaders h;
  h.keyID = key.keyID();
  h.timestamp = std::to_string(unixTime);
  h.nonce = std::move(nonce);
  auto sig = key.sign(canonicalString(method, target, h.timestamp, h.nonce, body));
  if (!sig) return std::unexpected(sig.error());
  h.signature = base64Encode(*sig);
  return h;
}

}  // namespace qv::api
