/*
 * Resolves a bare tool name to an executable path. It walks the absolute search-path entries, then
 * the fixed directories, skipping duplicates, and returns the first non-directory candidate that
 * toolExecutionSafe accepts.
 */
#include "queues/queue_executable.h"

#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "core/runners.h"
#include "core/text.h"

namespace qv::queues {

std::string queueExecutable(std::string_view tool, std::string_view searchPath) {
  // Names that contain a slash or a NUL, and the dot entries, could point outside the listed
  // directories, so they are refused.
  if (tool.empty() || tool == "." || tool == ".." || tool.find('/') != std::string_view::npos ||
      tool.find('\0') != std::string_view::npos) {
    return "";
  }
  std::vector<std::string> dirs;
  for (std::string_view entry : splitText(searchPath, ":")) {
    if (entry.empty() || entry.front() != '/') continue;  // relative entries follow the working directory
    dirs.emplace_back(entry);
  }
  for (std::string_view fixed : kQueueToolDirectories) dirs.emplace_back(fixed);
  std::set<std::string> tried;
  for (std::string dir : dirs) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Trailing slashes are dropped before joining, so "/usr/bin/" and "/usr/bin" give one
    // candidate, which is tried once. "/" gives "/{tool}".
    std::string candidate = (dir == "/" ? "" : dir) + "/" + std::string(tool);
    if (!tried.insert(candidate).second) continue;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (toolExecutionSafe(candidate)) return candidate;
  }
  return "";
}

std::string queueExecutable(std::string_view tool) {
  const char* path = std::getenv("PATH");
  return queueExecutable(tool, path != nullptr ? std::string_view(path) : std::string_view());
}

}  // namespace qv::queues
