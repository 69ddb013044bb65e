// Bytes from the kernel's cryptographic random source, for identifiers and
// temporary names that must never repeat.
#pragma once

#include <span>

#include "base/result.h"

namespace qv::platform {

Status fillRandomBytes(std::span<unsigned char> out);

}  // namespace qv::platform
