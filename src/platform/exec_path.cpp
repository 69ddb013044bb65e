/*
 * Looks up a bare program name in a colon-separated directory list the way a shell would, without
 * running one. The one-argument form passes PATH, or a fixed list when PATH is unset or empty.
 */
#include "platform/exec_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace qv::platform {

std::string findExecutable(std::string_view name, std::string_view searchPath) {
  // Names containing a slash, and "." or "..", are refused outright.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return "";
  size_t start = 0;
  // Using <= lets a trailing colon produce a final empty entry, which is skipped like any other
  // empty or relative one.
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string_view::npos) end = searchPath.size();
    auto dir = searchPath.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string path(dir);
    if (path.back() != '/') path += '/';
    path += name;
    struct stat st{};
    // The regular-file test stops a searchable directory, which also passes X_OK, from matching.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

std::string findExecutable(std::string_view name) {
  const char* path = std::getenv("PATH");
  return findExecutable(name, path != nullptr && *path != '\0'
                                  ? std::string_view(path)
                                  : std::string_view("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
}

}  // namespace qv::platform
