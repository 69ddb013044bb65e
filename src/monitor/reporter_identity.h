// The reporter's own Ed25519 identity, created once in the state directory and
// kept for the life of the installation: the control server knows the agent by
// it, so a damaged key stops start-up instead of being replaced.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::monitor {

inline constexpr std::string_view kReporterKeyFileName = "reporter-key";
// The private key as held in memory: the 32-byte seed followed by the 32-byte public key.
inline constexpr size_t kReporterIdentityBytes = 64;

// Reads "reporter-key" (standard base64 of the 64 bytes, white space around it
// tolerated) or, when it is missing, creates it from the random source. The
// stored key must decode to 64 bytes whose second half is the public key of
// the first; otherwise the error says so and the file is left as it is.
Result<std::string> loadOrCreateReporterIdentity(const std::string& stateDir);

}  // namespace qv::monitor
