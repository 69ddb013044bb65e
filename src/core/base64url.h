// URL-safe Base64 without "=" fill (RFC 4648 section 5), the form of
// one-time challenges: decoding refuses "=", "+", "/" and any bits left over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace qv
