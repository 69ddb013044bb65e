// Whether the state directory keeps its secrets to the agent: owned by the
// agent's user or root, no group or other permission bits, and no access ACL
// widening the mode. A symbolic link in its place is never private.
#pragma once

#include <string>

namespace qv::platform {

// "private", "broad", or "unknown" when the directory does not exist (or
// cannot be looked at).
std::string stateProtection(const std::string& directory);

}  // namespace qv::platform
