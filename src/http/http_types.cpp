/*
 * Percent-decoding and case-insensitive header lookup for requests and responses; queryValue
 * decodes each key and value of the raw query before comparing them.
 */
#include "http/http_types.h"

#include <algorithm>

#include "core/text.h"

namespace qv::api {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each "%" needs two hex digits after it: "%41" gives "A", while "%4" at the end or "%zz" gives
// nullopt. A decoded byte may be any value, NUL included.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Every header with the name, compared ignoring ASCII case, in the order received.
std::vector<std::string_view> HttpRequest::headerValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& h : headers) {
    if (equalFoldAscii(h.name, name)) values.emplace_back(h.value);
  }
  return values;
}

// Only the first header with the name, ignoring ASCII case.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFoldAscii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// The first pair whose decoded key equals name wins, so "a=1&a=2" gives "1"; a pair whose key
// fails to decode is skipped.
std::optional<std::string> HttpRequest::queryValue(std::string_view name) const {
  if (rawQuery.empty()) return std::nullopt;
  for (std::string_view pair : splitText(rawQuery, "&")) {
    if (pair.empty()) continue;
    auto kv = cut(pair, "=");
    auto key = percentDecode(kv.before, true);
    if (!key || *key != name) continue;
    auto value = percentDecode(kv.after, true);
    if (!value) continue;  // a malformed value counts as absent, as a key would
    return value;
  }
  return std::nullopt;
}

// Removes every header with the same name, ignoring case, then appends, so the name ends up once,
// last in the list.
void HttpResponse::setHeader(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const HttpHeader& h) { return equalFoldAscii(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFoldAscii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace qv::api
