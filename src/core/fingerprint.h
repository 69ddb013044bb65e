// SHA-256 certificate fingerprints as people paste them: in either case,
// with or without ":" / " " / "-" between the digit pairs.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Trimmed, lower-cased, every ":", " " and "-" dropped, then hex-decoded;
// nullopt unless that gives exactly 32 bytes.
std::optional<std::array<unsigned char, 32>> decodeFingerprint(std::string_view text);

// The 64 lower-case hex digits (the form the outbound client pins).
std::string fingerprintHex(const std::array<unsigned char, 32>& digest);

}  // namespace qv
