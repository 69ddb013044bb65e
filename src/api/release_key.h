// The release signing key: the configured base64 Ed25519 public key that a
// self-update candidate must be signed with. Shared by the update path (which
// refuses without it) and the posture report (which says whether one is set).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::api {

// The 32 raw key bytes, or the refusal text an update gives: an empty setting
// disables self-update; anything but standard base64 of exactly 32 bytes
// (surrounding white space ignored) is an invalid key.
Result<std::string> releasePublicKey(std::string_view setting);

// True when the setting decodes to a usable key.
bool releaseKeyConfigured(std::string_view setting);

// Lower-case hex SHA-256 of the raw key bytes; empty when no valid key is set.
std::string releaseKeyFingerprint(std::string_view setting);

}  // namespace qv::api
