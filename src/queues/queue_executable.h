// Finding a broker's administration tool without a shell.
#pragma once

#include <string>
#include <string_view>

namespace qv::queues {

// The directories looked at after the search path's own entries.
inline constexpr std::string_view kQueueToolDirectories[] = {"/usr/local/bin", "/opt/homebrew/bin",
                                                             "/opt/local/bin"};

// `tool` (a bare file name) in the absolute entries of `searchPath` in order,
// then in kQueueToolDirectories: the first that exists, is no directory and
// passes toolExecutionSafe. The path is returned as found, never its link
// target: some wrappers dispatch on the name they were started by. Empty
// when none qualifies.
std::string queueExecutable(std::string_view tool, std::string_view searchPath);

// The same over the process's PATH.
std::string queueExecutable(std::string_view tool);

}  // namespace qv::queues
