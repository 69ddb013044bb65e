// SHA-256 of a file's bytes, read in 64 KiB blocks. Used for the digest of the
// running executable ("/proc/self/exe" names the image actually running, even
// after its path was replaced).
#pragma once

#include <string>

namespace qv {

// Lower-case hex SHA-256 of the file's contents; empty on any error.
std::string fileSHA256(const std::string& path);

}  // namespace qv
