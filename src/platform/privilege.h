// How much the running process may do, in the posture's words: root is
// "system", any effective capability "elevated", neither "unprivileged";
// and whether it is hardened so that it can never gain more.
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

// Hardened: no-new-privileges is set and every capability set is empty
// (inheritable, permitted, effective, bounding and, where the kernel shows
// it, ambient), so nothing the process runs can gain a capability. Root never
// is: without any capability it still owns the system's files. A missing or
// unparsable line is not hardened.
bool processHardenedFrom(unsigned euid, std::optional<std::string_view> statusText);

// The same for the running process.
bool processHardened();

}  // namespace qv::platform
