// What one operation that runs something (a service verb, a broker call, a
// power command, an action) gave back: the text to show and whether it
// worked. A refusal is an Outcome with ok false and the reason as output;
// `Result`/`Error` are for failures a caller must branch on.
#pragma once

#include <string>

namespace qv {

struct Outcome {
  std::string output;
  bool ok = false;
};

}  // namespace qv
