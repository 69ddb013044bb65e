/*
 * Parses a pasted SHA-256 fingerprint into 32 bytes, two hex digits per byte, and formats such
 * bytes back as hex.
 */
#include "core/fingerprint.h"

#include <span>

#include "core/text.h"

namespace qv {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<std::array<unsigned char, 32>> decodeFingerprint(std::string_view text) {
  std::array<unsigned char, 32> out{};
  size_t digits = 0;
  for (char c : trimSpace(text)) {
    if (c == ':' || c == ' ' || c == '-') continue;
    const int v = hexValue(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    // Stopping at the 65th digit keeps a padded paste from costing more than its length.
    if (v < 0 || digits == 2 * out.size()) return std::nullopt;
    unsigned char& byte = out[digits / 2];
    // An even-indexed digit overwrites the byte with its high nibble, and the next digit ORs in
    // the low nibble. For example, "a" then "3" gives 0xa3.
    byte = static_cast<unsigned char>(digits % 2 == 0 ? v << 4 : byte | v);
    ++digits;
  }
  if (digits != 2 * out.size()) return std::nullopt;
  return out;
}

std::string fingerprintHex(const std::array<unsigned char, 32>& digest) {
  return hexLower(std::span<const unsigned char>(digest));
}

}  // namespace qv
