// The agent's version and the build's platform names, shown by the self-test,
// the certification report, /health and the start-up messages.
#pragma once

#include <string_view>

namespace qv {

// Defined in src/agent_version.cpp, a source of its own that each executable
// links (QV_AGENT_VERSION at configure time), so a test build of a newer
// release comes from the same libraries with one more compile and link.
extern const std::string_view kAgentVersion;

// The build's default release key (base64 Ed25519 public key), set at build time; empty by default.
std::string_view defaultReleaseKey();

}  // namespace qv
