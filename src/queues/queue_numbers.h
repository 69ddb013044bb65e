// Reading broker answers: counters from decoded JSON whatever their form,
// and the names a probe may put on a command line or into a URL path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"

namespace qv::queues {

// An integer as it is (an unsigned one above the signed range saturates); a
// floating-point number truncated toward zero and saturated at the signed
// 64-bit limits (NaN 0); a text trimmed and read as a decimal integer; 0 for
// anything else, a text that does not read included.
int64_t jsonInt64(const Json& value);

// 1 to 256 bytes of ASCII letters, digits, "-", ".", "/", ":" and "_", with
// no ".." anywhere.
bool safeQueueName(std::string_view name);

// A text member as it is; any other value in its JSON text form.
std::string jsonText(const Json& value);

// a + b, held at the signed 64-bit limits instead of wrapping.
int64_t addSaturated(int64_t a, int64_t b);

}  // namespace qv::queues
