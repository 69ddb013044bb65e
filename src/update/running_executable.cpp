/*
 * Resolves "/proc/self/exe" to the installed path, returning empty when the link cannot be read in
 * full or names a removed file.
 */
#include "update/running_executable.h"

#include <unistd.h>

#include <climits>

namespace qv::update {

std::string runningExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink(std::string(kRunningImage).c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  std::string path(buffer, static_cast<size_t>(n));
  if (path.ends_with(" (deleted)")) return {};
  return path;
}

}  // namespace qv::update
