// Small text helpers shared by every subsystem: ASCII case, trimming,
// splitting, strict decimal parsing and hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

bool isAsciiSpace(char c);
std::string_view trimSpace(std::string_view text);
std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);
bool equalFoldAscii(std::string_view a, std::string_view b);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
bool containsText(std::string_view text, std::string_view needle);
// No byte below 0x20 and no 0x7F (DEL): safe in a header, a file line or a log.
bool noControlBytes(std::string_view text);

struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
// Splits at the first occurrence of `separator`; without one, `before` is the whole text.
CutResult cut(std::string_view text, std::string_view separator);

// The text before the first line feed, or the whole text when there is none.
std::string_view firstLine(std::string_view text);

// Splits at every occurrence of `separator` (an empty text gives one empty item).
std::vector<std::string_view> splitText(std::string_view text, std::string_view separator);

// Decimal integers that must consume the whole text: an optional sign, then
// digits only. Overflow, empty text and any other character give nullopt.
std::optional<int64_t> parseInt64(std::string_view text);
std::optional<uint64_t> parseUint64(std::string_view text);

std::string hexLower(std::span<const unsigned char> bytes);
inline std::string hexLower(std::string_view bytes) {
  return hexLower(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}
bool isLowerHex(std::string_view text);

}  // namespace qv
