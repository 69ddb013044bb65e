// The operating system's descriptive name ("Debian GNU/Linux 12 (bookworm)"),
// read from os-release: what /health and the metrics snapshot report as `os`.
#pragma once

#include <string>
#include <string_view>

namespace qv::platform {

// PRETTY_NAME from /etc/os-release (else /usr/lib/os-release); "Linux" when
// neither names one.
std::string osDescriptiveName();

// PRETTY_NAME from os-release text: quotes removed, shell escapes undone;
// empty when absent.
std::string prettyNameFromOsRelease(std::string_view text);

}  // namespace qv::platform
