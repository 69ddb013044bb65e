// Looking programs up on the search path the way a shell would, without a shell.
#pragma once

#include <string>
#include <string_view>

namespace qv::platform {

// The first regular, executable file named `name` in the directories of
// `searchPath` (colon-separated; relative entries ignored). Empty when absent.
// A name containing "/" is never looked up.
std::string findExecutable(std::string_view name, std::string_view searchPath);

// The same over the process's PATH (a safe default when unset).
std::string findExecutable(std::string_view name);

}  // namespace qv::platform
