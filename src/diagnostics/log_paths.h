// Which files a controller may read through "path:" log sources, and the
// bounded tail read of one. Only plain log files under the approved log
// directories qualify; secrets and key files stay unreadable even there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::diagnostics {

inline constexpr size_t kTailByteLimit = 8'388'608;
inline constexpr size_t kMaxLogLines = 5000;

// The approved log roots, lower-case.
const std::vector<std::string>& approvedLogRoots();

// True when the normalised path equals a root or lies below one.
bool pathInsideApprovedLogRoot(std::string_view normalisedPath,
                               const std::vector<std::string>& roots);
bool pathInsideApprovedLogRoot(std::string_view normalisedPath);

struct CanonicalLogPath {
  std::string resolved;  // every link resolved, not normalised
  bool allowed = false;
};

// Resolves `path` and decides whether it is plainly a log file under a root.
CanonicalLogPath canonicalLogPath(std::string_view path, const std::vector<std::string>& roots);
CanonicalLogPath canonicalLogPath(std::string_view path);

// The last `lines` lines of a regular file, reading at most its last
// kTailByteLimit bytes. The file is opened without following any link, and
// must still be the file that was checked: kInvalid when it is not a regular
// file, kRefused when it was swapped while opening, the errno's kind when it
// cannot be opened or read.
Result<std::string> tailVerifiedRegularFile(const std::string& path, size_t lines);

}  // namespace qv::diagnostics
