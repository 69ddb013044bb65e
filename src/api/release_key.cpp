/*
 * Decodes the release key setting on each call; the configured test and the fingerprint both go
 * through releasePublicKey, so they agree on what counts as valid.
 */
#include "api/release_key.h"

#include "api/request_signing.h"
#include "core/text.h"

namespace qv::api {

Result<std::string> releasePublicKey(std::string_view setting) {
  const std::string_view text = trimSpace(setting);
  if (text.empty()) {
    return fail(ErrorKind::kRefused,
                "self-update is disabled — no release signing key configured on this agent");
  }
  auto raw = base64Decode(text);
  // Valid base64 of 31 or 33 bytes is as invalid as bad base64.
  if (!raw || raw->size() != kEd25519KeyBytes) {
    return fail(ErrorKind::kInvalid, "configured release key is invalid");
  }
  return std::move(*raw);
}

bool releaseKeyConfigured(std::string_view setting) { return releasePublicKey(setting).has_value(); }

std::string releaseKeyFingerprint(std::string_view setting) {
  auto raw = releasePublicKey(setting);
  return raw ? sha256Hex(*raw) : std::string();
}

}  // namespace qv::api
