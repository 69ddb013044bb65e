// Putting an executable in place so that its path never names a missing or
// half-written file: a complete copy is made beside it and renamed over it.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace qv::update {

// Copies `source` (a path such as "/proc/self/exe" is read like any file) to
// `destination` through "{destination}.tmp" in the destination's own
// directory (created 0700 when missing): written, synced, mode 0755, then
// renamed over the destination in one rename(2), so the destination is the
// old file or the whole new one, also when the source is on another
// filesystem. Opened close-on-exec: a child forked meanwhile must not hold
// the file open for writing, or running it fails with ETXTBSY. Any failure
// before the rename removes the temporary file and leaves the destination as
// it was; once the rename is done the copy is in place, and a failing sync
// of the directory afterwards is only logged. `afterRename` (tests that end
// the process at that moment) runs right after the rename.
Status copyExecutable(const std::string& source, const std::string& destination,
                      const std::function<void()>& afterRename = {});

}  // namespace qv::update
