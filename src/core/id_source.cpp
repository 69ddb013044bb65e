/*
 * Hex-encodes 16 freshly filled random bytes into an id; a failed fill gives nullopt, never a
 * partial id.
 */
#include "core/id_source.h"

#include <array>

#include "core/text.h"
#include "platform/random_bytes.h"

namespace qv {

std::optional<std::string> RandomIdSource::newID() {
  std::array<unsigned char, 16> bytes{};
  if (!platform::fillRandomBytes(bytes)) return std::nullopt;
  return hexLower(std::span<const unsigned char>(bytes));
}

}  // namespace qv
