/*
 * Small helpers for reading broker answers: numeric coercion of JSON values, a character whitelist
 * for names, text rendering and saturating addition. The readers in queue_providers build on them.
 */
#include "queues/queue_numbers.h"

#include <cmath>
#include <limits>

#include "core/text.h"

namespace qv::queues {

int64_t jsonInt64(const Json& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isnan(d)) return 0;
    // 2^63 is exact as a double; anything at or beyond it does not fit.
    if (d >= 9223372036854775808.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    // Worked cases: 3.9 gives 3, -3.9 gives -3, and 1e30 gives the int64 maximum.
    return static_cast<int64_t>(std::trunc(d));
  }
  if (value.is_string()) return parseInt64(trimSpace(value.get_ref<const std::string&>())).value_or(0);
  return 0;
}

bool safeQueueName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  // ".." is refused anywhere in the name, so "a..b" fails as well as "../x".
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string jsonText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Non-text values are dumped compactly, with invalid UTF-8 replaced instead of raising an error.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int64_t addSaturated(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Overflow can only happen in the direction of b's sign, so max plus 1 stays at max and min
    // plus -1 stays at min.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

}  // namespace qv::queues
