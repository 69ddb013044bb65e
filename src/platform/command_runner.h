// The command-runner interface: how every caller asks for an external program
// to be run within limits. It sits in the platform layer so the service
// manager and power back ends can use it; the real runner (reduced
// environment, deadlines, capped output) is in core/runners.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv {

struct BoundedRunResult {
  std::string text;  // trimmed stdout, "\n", trimmed stderr, trimmed again; or the reason
  bool success = false;
  bool failedRun = false;  // the program ran (or failed to start) and reported failure
};

struct DependencyRunResult {
  std::string output;  // standard output, untrimmed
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
  ArgvResult runArgv(const std::string& program, const std::vector<std::string>& args) {
    auto result = runBoundedArgv(program, args);
    return {std::move(result.text), result.success};
  }
  // runDependencyCommand's output trimmed when completed (also after a non-zero exit), else "".
  std::string run(const std::string& program, const std::vector<std::string>& args) {
    auto result = runDependencyCommand(program, args);
    if (!result.completed) return "";
    auto begin = result.output.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos) return "";
    auto end = result.output.find_last_not_of(" \t\r\n\v\f");
    return result.output.substr(begin, end - begin + 1);
  }
};

}  // namespace qv
