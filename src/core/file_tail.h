// The newest bytes of a file that may have grown large (a log, a history):
// only a regular file is read, opened without blocking (a FIFO in its place
// never hangs the reader), and the text starts at a line boundary.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace qv {

enum class TailLinks {
  kRefuse,  // a final symbolic link is refused (state files)
  kFollow,  // followed (system logs the administrator may have linked)
};

// The last `limit` bytes of the file at `path`; when the file is longer, the
// cut first line is dropped. kInvalid when the object is not a regular file
// (or is a link and links are refused); the system's error otherwise.
Result<std::string> tailRegularFile(const std::string& path, int64_t limit,
                                    TailLinks links = TailLinks::kRefuse);

}  // namespace qv
