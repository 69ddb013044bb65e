// Runs a built executable for an integration test with exactly the environment
// the test chooses, capturing standard output and error in files so a child that
// writes a lot never blocks and its output can be read while it still runs.
//
//   auto r = runProcess({QV_AGENT_BINARY, "--self-test"}, {"PATH=/usr/bin:/bin"});
//   EXPECT_EQ(r.status, 0); EXPECT_EQ(r.out, "...");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

namespace qv::testing {

struct ProcessResult {
  int status = -1;        // exit code; -1 when the child ended by a signal or timed out
  int signal = 0;         // the signal that ended it, 0 otherwise
  bool timedOut = false;  // killed because the time limit passed
  std::string out;
  std::string err;
};

// The account a child runs as (the test itself runs as root): groups cleared,
// then the gid and uid set before the program starts.
struct ProcessUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// A process that runs in its own process group until it ends or the object goes
// away (then the whole group is killed and reaped).
class RunningProcess {
 public:
  // argv[0] is the program path (no PATH lookup); env holds NAME=value entries
  // and is all the child sees. stdin is /dev/null. Null when it cannot start.
  static std::unique_ptr<RunningProcess> start(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env);
  // The same, dropped to `user` first.
  static std::unique_ptr<RunningProcess> start(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env,
                                               ProcessUser user);
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends a signal to the child (not its group); false when it has already been reaped.
  bool sendSignal(int sig);
  // Waits up to `timeout` for the child to end; the result once it has (later calls repeat it).
  std::optional<ProcessResult> wait(std::chrono::milliseconds timeout);
  // Polls until `needle` appears in the chosen stream or the child ends or `timeout` passes.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                     bool fromStderr = false);
  // Everything written so far.
  std::string out() const;
  std::string err() const;

 private:
  RunningProcess() = default;
  bool poll();

  TempDir dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  ProcessResult result_;
};

// Runs to completion within `timeout` (then the group is killed and timedOut set).
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         ProcessUser user,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// "PATH=..." from the test's own environment (or a plain default): a clean base
// environment for the child.
std::vector<std::string> pathOnlyEnvironment();

// Kills (SIGKILL) every process whose command line names one of `roots` or
// whose working directory lies under one, and their descendants (an nginx
// worker names neither), round after round until none is
// left or `limit` has passed; the number left is returned (0: all gone). For
// teardowns: a restart a broker began just before the test stopped it can
// still bring a private server up after the test's own stop ran.
size_t endProcessesUnder(const std::vector<std::string>& roots,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace qv::testing
