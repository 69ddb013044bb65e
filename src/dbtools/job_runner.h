// Runs the queued database check jobs of one store, one at a time, on a
// background thread: creating a job wakes it. A cancel or the three-minute
// limit ends the running check and gives the job its final state. Stopping the
// runner (agent shutdown) also cuts the check off but leaves the job's record
// as it stands, so the next start reports it interrupted, as after a crash.
//
//   JobRunner runner(jobs, checks, clock);  // after jobs.load()
//   runner.start();                          // once serving has begun
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>

#include "core/background_service.h"
#include "core/clock.h"
#include "dbtools/db_check_runner.h"
#include "dbtools/job_store.h"

namespace qv::dbtools {

// The error output of a job whose progress could not be saved.
inline constexpr std::string_view kJobReceiptNotSaved =
    "the job receipt could not be saved; the check was not run";

class JobRunner final : public BackgroundService {
 public:
  // `clock` must be the store's, since job deadlines come from it.
  JobRunner(HelperJobStore& jobs, DBCheckRunner& checks, Clock& clock);
  ~JobRunner() override;

  // Runs every queued job, oldest first, until none is left or `stop` is requested.
  void runOnce(std::stop_token stop) override;
  std::chrono::nanoseconds interval() const override;

 private:
  void runJob(const ClaimedJob& job, std::stop_token shutdown);

  HelperJobStore& jobs_;
  DBCheckRunner& checks_;
  Clock& clock_;
};

}  // namespace qv::dbtools
