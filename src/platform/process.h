// Spawning external programs: the one place the agent creates child processes.
// A child gets exactly the argv and environment it is given (never a shell), stdin
// from /dev/null, its output streamed into caller sinks, and its own process group
// so that it and everything it starts can be ended together.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace qv::platform {

// Receives the bytes of one captured stream. Returning false stops the copying:
// the pipe is closed, so a child that keeps writing gets SIGPIPE instead of
// blocking on a full pipe.
using OutputSink = std::function<bool(std::string_view bytes)>;

struct ProcessSpec {
  // An absolute or relative path, or a bare name looked up on the agent's own
  // PATH (the child's environment has no say in the lookup).
  std::string program;
  std::vector<std::string> args;         // after argv[0], which is `program` as given
  std::vector<std::string> environment;  // NAME=value entries, all the child sees
  OutputSink stdoutSink;                 // empty: the stream goes to /dev/null
  OutputSink stderrSink;
};

struct ProcessStatus {
  bool exited = false;  // ended through exit(); otherwise by `signal`
  int exitCode = -1;
  int signal = 0;
  bool success() const { return exited && exitCode == 0; }
};

class ChildProcess {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Starts the program; an unknown program or a failed exec is an error here and
  // leaves no process behind.
  static Result<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec& launch);

  // Ends the whole group and reaps the child if the caller did not.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Copies output into the sinks until the child has exited and both streams are
  // closed (true), or until `deadline` passes or `stop` is requested (false).
  // Runs on the calling thread; it must be the thread that called spawn, because
  // the child's parent-death signal is tied to that thread.
  bool pumpUntil(TimePoint deadline, std::stop_token stop = {});

  // SIGKILL to the child's process group. The child is not reaped before
  // reap(), so the group id cannot be handed to an unrelated process meanwhile.
  Status killGroup();
  // SIGKILL to the child alone.
  Status killProcess();

  // Waits for the child to end (blocking), closes the pipes without waiting for
  // further output and returns how it ended. Later calls return the same status.
  ProcessStatus reap();
  // For a child that refused SIGKILL (it changed its user): closes the pipes and
  // leaves the reaping to a detached thread, so the caller is not held up.
  void abandon();

 private:
  ChildProcess() = default;
  bool childExited();
  void closeStreams();

  pid_t pid_ = -1;
  UniqueFd pidFd_;
  UniqueFd stdoutFd_;
  UniqueFd stderrFd_;
  OutputSink stdoutSink_;
  OutputSink stderrSink_;
  bool exited_ = false;
  bool reaped_ = false;
  ProcessStatus status_;
};

// The agent's own environment as NAME=value entries, in order.
std::vector<std::string> currentEnvironment();

}  // namespace qv::platform
