// The release order of version texts such as "1.29.0".
#pragma once

#include <string_view>

namespace qv::update {

// Part by part ("." separated) from the left: each part is the number its
// leading digits spell (0 without any, so "0-rc1" reads 0), a missing part is
// 0, the first unequal part decides. Digit runs of any length compare exactly.
bool semanticVersionLess(std::string_view a, std::string_view b);

}  // namespace qv::update
