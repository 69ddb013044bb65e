// Running a broker's administration tool through the dependency runner
// (reduced environment, 4 s, 1 MiB of standard output, standard error
// dropped).
#pragma once

#include <string>
#include <vector>

#include "platform/command_runner.h"

namespace qv::queues {

struct QueueCommandResult {
  std::string output;  // standard output of a run that exited 0
  std::string error;   // why it failed, for the record
  bool ok = false;
};

inline constexpr size_t kQueueErrorBytes = 500;

// `tool` looked up with queueExecutable over `searchPath` and run with
// `args`. A missing tool: "{tool} is not installed on this server"; a failed
// run: its trimmed output's first 500 bytes, or "{tool} did not complete"
// when there is none (a time-out or an overflow leaves none).
QueueCommandResult queueCommand(CommandRunner& runner, const std::string& searchPath,
                                const std::string& tool, const std::vector<std::string>& args);

// The trimmed text cut to its first 500 bytes.
std::string queueErrorText(std::string_view text);

}  // namespace qv::queues
