// Bounded command execution: the only way the agent runs external programs.
// Every run gets a reduced environment, a time limit, capped output and, at
// its deadline, the whole process tree ended. Callers that must be testable
// take a CommandRunner& and tests pass a fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/command_runner.h"
#include "platform/process.h"

namespace qv {

// The real runner: the bounded runs below with their standard limits.
class SystemCommandRunner final : public CommandRunner {
 public:
  BoundedRunResult runBoundedArgv(const std::string& program,
                                  const std::vector<std::string>& args) override;
  DependencyRunResult runDependencyCommand(const std::string& program,
                                           const std::vector<std::string>& args) override;
};

// ---- Building blocks for callers that need limits of their own ----

// Where one captured stream goes. A non-empty error stops the copying of that
// stream (its pipe is closed), which is how a writer bounds what it is given.
class OutputWriter {
 public:
  struct WriteResult {
    size_t count = 0;   // bytes taken
    std::string error;  // empty: keep copying
  };
  virtual ~OutputWriter() = default;
  virtual WriteResult write(std::string_view bytes) = 0;
};

// Keeps the first `limit` bytes and quietly drops the rest, always claiming the
// whole input, so the child never notices the cap and runs to its end.
class CappedBuffer final : public OutputWriter {
 public:
  explicit CappedBuffer(size_t limit) : limit_(limit) {}
  WriteResult write(std::string_view bytes) override;

  const std::string& bytes() const { return data_; }
  std::string text() const { return data_; }
  size_t length() const { return data_.size(); }
  // Empties the buffer and clears `truncated` for reuse.
  void reset();
  size_t limit() const { return limit_; }
  bool truncated() const { return truncated_; }

 private:
  std::string data_;
  size_t limit_;
  bool truncated_ = false;
};

inline constexpr std::string_view kDependencyOutputLimitError =
    "dependency command output limit exceeded";

// Keeps at most `limit` bytes; anything beyond sets `overflow` and stops the stream.
class BoundedDependencyWriter final : public OutputWriter {
 public:
  explicit BoundedDependencyWriter(size_t limit) : limit_(limit) {}
  WriteResult write(std::string_view bytes) override;

  const std::string& bytes() const { return data_; }
  std::string text() const { return data_; }
  size_t length() const { return data_.size(); }
  size_t limit() const { return limit_; }
  bool overflow() const { return overflow_; }

 private:
  std::string data_;
  size_t limit_;
  bool overflow_ = false;
};

// The environment a child gets: PATH first (from the first entry named PATH in
// any letter case, "PATH=" when there is none), then the allow-listed locale,
// home, user and temp-directory entries, once per name ignoring case.
// Credentials, proxy settings and everything else are dropped.
std::vector<std::string> safeCommandEnvironment(const std::vector<std::string>& environment);

// The value of the first entry whose name matches `name` without regard to
// case; empty when there is none.
std::string environmentValue(const std::vector<std::string>& environment, std::string_view name);

// True when `path` names an existing regular file (links followed) that only
// root or the agent's own user can change: the file and its directory are owned
// by root or the effective uid and are writable by neither group nor others.
bool toolExecutionSafe(const std::string& path);

// A program to run. `environment` is given to the child exactly as it is.
// Writers left null discard their stream.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> environment;
  OutputWriter* stdoutWriter = nullptr;
  OutputWriter* stderrWriter = nullptr;
  // Set while the program runs, so the tree can be ended.
  std::unique_ptr<platform::ChildProcess> process;
};

// A command with the reduced environment of the agent.
Command makeCommand(std::string program, std::vector<std::string> args);

// When a run must end: a deadline, a stop request, or both.
struct CommandContext {
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint deadline = TimePoint::max();
  std::stop_token stop;

  static CommandContext withTimeout(std::chrono::steady_clock::duration timeout,
                                    std::stop_token stop = {});
};

inline constexpr std::string_view kCommandDeadlineExceeded = "command deadline exceeded";
inline constexpr std::string_view kCommandCancelled = "command cancelled";

// How a run ended. `error` is empty only for kSucceeded. kOutputStopped: the
// program exited with 0 but a writer refused part of its output (the writer's error).
struct CommandOutcome {
  enum class Kind {
    kSucceeded,
    kExitFailure,
    kStartFailure,
    kOutputStopped,
    kDeadlineExceeded,
    kCancelled
  };
  Kind kind = Kind::kStartFailure;
  platform::ProcessStatus status;  // for kSucceeded and kExitFailure
  std::string error;               // "exit status 3", "start x: ...", kCommandDeadlineExceeded, ...
  bool ok() const { return kind == Kind::kSucceeded; }
};

// Runs `command` to its end or until `context` ends; then the whole process tree
// is ended and the run's error is the context's. Never leaves a process behind.
CommandOutcome runConfiguredCommand(const CommandContext& context, Command& command);

// Ends the process group of a running command (nothing when none runs); when
// the group cannot be signalled, the process alone.
Status terminateCommandTree(Command& command);

// The runners' fixed limits, and variants taking them so tests can use short
// deadlines. The variants keep the public runners' texts whatever the limits.
struct RunLimits {
  std::chrono::milliseconds timeout;
  size_t stdoutLimit;
  size_t stderrLimit;
};
inline constexpr RunLimits kBoundedRunLimits{std::chrono::seconds(30), 65536, 16384};
inline constexpr RunLimits kDependencyRunLimits{std::chrono::seconds(4), 1048576, 16384};

inline constexpr std::string_view kCommandTimedOut = "command timed out after 30 seconds";
inline constexpr std::string_view kCommandOutputExceeded =
    "command output exceeded the safety limit";

BoundedRunResult runBoundedArgvWithin(const RunLimits& limits, const std::string& program,
                                      const std::vector<std::string>& args);
DependencyRunResult runDependencyCommandWithin(const RunLimits& limits, const std::string& program,
                                               const std::vector<std::string>& args);

}  // namespace qv
