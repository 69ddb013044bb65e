// Bounded command execution: the only way the agent runs external programs.
// Every run gets a reduced environment, a time limit, capped output and, at
// its deadline, the whole process tree ended. Callers that must be testable
// take a CommandRunner& and tests pass a fake.
#pragma once

#include <string>
#include <vector>

namespace qv {

struct BoundedRunResult {
  std::string text;        // trimmed stdout, "\n", trimmed stderr, trimmed again; or the reason
  bool success = false;
  bool failedRun = false;  // the program ran (or failed to start) and reported failure
};

struct DependencyRunResult {
  std::string output;      // standard output, untrimmed
  int exitCode = -1;
  bool completed = false;  // false on deadline, overflow or start failure
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // 30 s, 65,536 bytes of stdout, 16,384 of stderr.
  virtual BoundedRunResult runBoundedArgv(const std::string& program,
                                          const std::vector<std::string>& args) = 0;
  // 4 s, 1,048,576 bytes of stdout, 16,384 of stderr.
  virtual DependencyRunResult runDependencyCommand(const std::string& program,
                                                   const std::vector<std::string>& args) = 0;

  // Text and success flag of runBoundedArgv.
  struct ArgvResult {
    std::string text;
    bool success = false;
  };
  ArgvResult runArgv(const std::string& program, const std::vector<std::string>& args);
  // runDependencyCommand's output trimmed when completed (also after a non-zero exit), else "".
  std::string run(const std::string& program, const std::vector<std::string>& args);
};

// The real runner, shared process-wide.
CommandRunner& systemCommandRunner();

}  // namespace qv
