// How much the running process may do, in the posture's words: root is
// "system", any effective capability "elevated", neither "unprivileged".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// From the effective uid and the text of /proc/self/status (nullopt when it
// could not be read): the `CapEff` mask decides for a non-root process, and a
// missing or unparsable mask is "unknown".
std::string privilegeFrom(unsigned euid, std::optional<std::string_view> statusText);

// The running process's privilege: "system", "elevated", "unprivileged" or "unknown".
std::string processPrivilege();

}  // namespace qv::platform
