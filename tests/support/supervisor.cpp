/*
 * Runs one command line on a background thread and starts it again each time it ends, until
 * maxRuns_ runs have started or the destructor sets stopping_. One mutex guards the run count, the
 * ended results and the current process. The condition variable is notified after each start and
 * each end, which is what wakes waitForRuns. The destructor sends SIGTERM to the current run and
 * then joins the loop thread.
 */
#include "supervisor.h"

#include <signal.h>

namespace qv::testing {

using namespace std::chrono_literals;

Supervisor::Supervisor(std::vector<std::string> argv, std::vector<std::string> env, size_t maxRuns)
    : argv_(std::move(argv)), env_(std::move(env)), maxRuns_(maxRuns) {
  // thread_ is the last member, so argv_, env_, maxRuns_ and the mutex are all built before loop()
  // first reads them.
  thread_ = std::thread([this] { loop(); });
}

Supervisor::~Supervisor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (current_) current_->sendSignal(SIGTERM);
  }
  changed_.notify_all();
  thread_.join();
}

void Supervisor::loop() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (stopping_ || runs_ >= maxRuns_) return;
      current_ = RunningProcess::start(argv_, env_);
      ++runs_;
      if (!current_) {
        // A start that fails is recorded as a default ProcessResult, and the loop ends for good.
        ended_.push_back(ProcessResult{});
        changed_.notify_all();
        return;
      }
    }
    changed_.notify_all();
    std::optional<ProcessResult> result;
    // waited counts 100 ms polls from the start of this run. Once stopping_ is set, a run that has
    // lasted past 101 polls (about ten seconds) is given up at the next poll.
    for (int waited = 0;; ++waited) {
      {
        std::lock_guard lock(mutex_);
        result = current_->wait(0ms);
        // Asked to stop: ten seconds for the run to end, then its group is killed.
        if (result || (stopping_ && waited > 100)) break;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::unique_ptr<RunningProcess> done;
    {
      std::lock_guard lock(mutex_);
      if (result) ended_.push_back(*result);
      done = std::move(current_);
    }
    changed_.notify_all();
    // The process object is released after the lock is dropped, so runs(), ended() and
    // signalCurrent are not held up while it is torn down.
    done.reset();
    std::this_thread::sleep_for(200ms);  // like RestartSec
  }
}

size_t Supervisor::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

std::vector<ProcessResult> Supervisor::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool Supervisor::waitForRuns(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return runs_ >= count; });
}

bool Supervisor::signalCurrent(int sig) {
  std::lock_guard lock(mutex_);
  return current_ && current_->sendSignal(sig);
}

std::string Supervisor::currentOut() const {
  std::lock_guard lock(mutex_);
  return current_ ? current_->out() : std::string();
}

}  // namespace qv::testing
