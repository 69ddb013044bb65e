// A small service manager for end-to-end tests: runs one command line, and
// whenever it ends (on its own, killed, any status) starts it again after a
// short pause, up to a bound of runs, keeping each run's status and output.
// This is what Restart=always does for the agent's unit.
//
//   Supervisor svc(agentArgv(settings), agentEnvironment(settings));
//   svc.waitForRuns(2, 20s);              // it ended once and was started again
//   svc.ended()[0].status;                // 0 after an update
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"

namespace qv::testing {

class Supervisor {
 public:
  Supervisor(std::vector<std::string> argv, std::vector<std::string> env, size_t maxRuns = 8);
  // Ends the current run (SIGTERM, then its group is killed) and stops restarting.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs started so far.
  size_t runs() const;
  // The runs that ended, oldest first.
  std::vector<ProcessResult> ended() const;
  // True once `count` runs were started within `limit`.
  bool waitForRuns(size_t count, std::chrono::milliseconds limit);
  // Signals the run in progress; false when none runs.
  bool signalCurrent(int sig);
  // Standard output of the run in progress (empty when none runs).
  std::string currentOut() const;

 private:
  void loop();

  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  size_t maxRuns_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  size_t runs_ = 0;
  std::vector<ProcessResult> ended_;
  std::unique_ptr<RunningProcess> current_;
  std::thread thread_;
};

}  // namespace qv::testing
