// Which executable this process runs. "/proc/self/exe" names the image that
// is running even after its path was replaced, so digests and the rollback
// copy read it; the path is where a new release must go.
#pragma once

#include <string>
#include <string_view>

namespace qv::update {

inline constexpr std::string_view kRunningImage = "/proc/self/exe";
// Where the agent unit runs the updatable copy from (inside its StateDirectory).
inline constexpr std::string_view kPackagedExecutable = "/var/lib/quorvane/bin/qvwarden";

// readlink("/proc/self/exe"); empty when that fails or names a removed file
// (" (deleted)"): then this process cannot say where it is installed.
std::string runningExecutablePath();

}  // namespace qv::update
