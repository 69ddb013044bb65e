// Private state files: a bounded reader that accepts only a regular file of
// bounded size (never following a final link), and an atomic writer that
// replaces a file only with content that was synced, renamed into place and
// read back equal. Every state file of the agent goes through these two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv {

// Limit used for JSON policy and state files, certificate and key.
inline constexpr int64_t kStateFileLimit = 1'048'576;

// Errors: "invalid private-state read limit", "private-state object is not a
// bounded regular file", "private-state object changed while opening",
// "private-state object exceeds its safety limit", or the system's own error
// (with sysErrno set, so Error::notFound() tells a missing file apart).
Result<std::string> readPrivateRegularFileBounded(const std::string& path, int64_t limit);

// Creates missing parents with mode 0700, writes through a fresh temporary
// file, fsyncs file and directory, verifies by reading back, leaves mode 0600.
Status writePrivateFileAtomicVerified(const std::string& path, std::string_view content);

// Removes from `dir` (not below it) what interrupted atomic writes left: the
// writer's own temporary files (".NAME.tmp-" and 16 hex digits, regular
// files) whose NAME is there. One whose NAME is missing is kept: a rename that
// failed after the old file was removed leaves the new content only there.
// Returns how many were removed.
size_t removeInterruptedWrites(const std::string& dir);

// Creates the directory and its missing ancestors with mode 0700 and sets it to 0700.
Status ensurePrivateDirectory(const std::string& path);

// Reads a whole file without limit or checks (for files outside the state directory).
Result<std::string> readFile(const std::string& path);

// Joins a directory and a file name with one "/".
std::string joinPath(std::string_view dir, std::string_view name);

// Seams for tests only; both are null in production. `beforeOpen` runs with the
// path between the reader's lstat and its open (to swap or grow the file inside
// that window); `renameFile` stands in for rename(2) in the writer.
struct PrivateStateTestHooks {
  void (*beforeOpen)(const std::string& path) = nullptr;
  int (*renameFile)(const char* from, const char* to) = nullptr;
};
void setPrivateStateHooksForTest(const PrivateStateTestHooks& hooks);

}  // namespace qv
