// Facts about the running system and this build: platform and processor
// names in the short style the API reports ("linux", "amd64"), the host name.
#pragma once

#include <string>
#include <string_view>

namespace qv::platform {

// The platform name this build reports and passes to platform-tied rules.
inline constexpr std::string_view kPlatformName = "linux";

// The build's processor in the short style: "amd64", "386", "arm64", ...
std::string_view archName();

// The operating system's host name; empty when it cannot be read.
std::string systemHostName();

// Directory of the running executable ("" when unknown).
std::string executableDirectory();

}  // namespace qv::platform
