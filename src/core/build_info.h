// The agent's version and the build's platform names, shown by the self-test,
// the certification report, /health and the start-up messages.
#pragma once

#include <string_view>

namespace qv {

inline constexpr std::string_view kAgentVersion = "1.29.0";

// The build's default release key (base64 Ed25519 public key), set at build time; empty by default.
std::string_view defaultReleaseKey();

}  // namespace qv
