/*
 * Runs a broker tool located by queueExecutable through the dependency runner and turns the
 * outcome into a QueueCommandResult: the output on a zero exit, otherwise a short error text.
 */
#include "queues/queue_command.h"

#include "core/text.h"
#include "queues/queue_executable.h"

namespace qv::queues {

std::string queueErrorText(std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  return std::string(trimmed.substr(0, kQueueErrorBytes));
}

QueueCommandResult queueCommand(CommandRunner& runner, const std::string& searchPath,
                                const std::string& tool, const std::vector<std::string>& args) {
  QueueCommandResult result;
  std::string program = queueExecutable(tool, searchPath);
  if (program.empty()) {
    result.error = tool + " is not installed on this server";
    return result;
  }
  DependencyRunResult run = runner.runDependencyCommand(program, args);
  if (run.completed && run.exitCode == 0) {
    result.output = std::move(run.output);
    result.ok = true;
    return result;
  }
  // Output from an incomplete run is not used. A completed non-zero run with blank output also
  // falls back to the generic message.
  result.error = run.completed ? queueErrorText(run.output) : "";
  if (result.error.empty()) result.error = tool + " did not complete";
  return result;
}

}  // namespace qv::queues
