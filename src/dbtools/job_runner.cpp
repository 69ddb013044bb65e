#include "dbtools/job_runner.h"

#include <algorithm>

#include "core/time_text.h"

namespace qv::dbtools {
namespace {

std::string productName(const DBCheckRequest& request) {
  return parseDBEngine(request.engine) == DBEngine::kMySQL ? "MySQL" : "PostgreSQL";
}

// A job whose progress could not be saved ends failed instead of staying active.
JobEnding unsavedEnding() {
  return {.state = JobState::kFailed,
          .phase = "Integrity check finished with errors",
          .exitCode = 1,
          .check = std::nullopt,
          .stderrText = std::string(kJobReceiptNotSaved)};
}

JobEnding stoppedEnding(bool timedOut) {
  if (timedOut) {
    return {.state = JobState::kFailed,
            .phase = "Stopped at the three-minute resource limit",
            .exitCode = 1,
            .check = std::nullopt,
            .stderrText = "job exceeded its three-minute resource limit"};
  }
  return {.state = JobState::kCancelled,
          .phase = "Cancelled",
          .exitCode = 1,
          .check = std::nullopt,
          .stderrText = std::nullopt};
}

JobEnding completedEnding(const DBCheckResult& result) {
  bool clean = result.exitCode == 0;
  return {.state = clean ? JobState::kSucceeded : JobState::kFailed,
          .phase = clean ? "Integrity check complete" : "Integrity check finished with errors",
          .exitCode = result.exitCode,
          .check = result,
          .stderrText = std::nullopt};
}

}  // namespace

JobRunner::JobRunner(HelperJobStore& jobs, DBCheckRunner& checks, Clock& clock)
    : BackgroundService("jobs", clock), jobs_(jobs), checks_(checks), clock_(clock) {
  jobs_.setRunner(this);
}

JobRunner::~JobRunner() {
  jobs_.setRunner(nullptr);
  stop();
}

// Creating a job wakes the runner; the interval only bounds how long a queued
// job could wait without one.
std::chrono::nanoseconds JobRunner::interval() const {
  return std::chrono::seconds(1);
}

void JobRunner::runOnce(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto job = jobs_.claimNext();
    if (!job) return;
    runJob(*job, stop);
  }
}

void JobRunner::runJob(const ClaimedJob& job, std::stop_token shutdown) {
  auto timedOut = [&] { return clock_.monotonic() >= job.deadline; };
  auto ended = [&] { return job.cancel.stop_requested() || timedOut(); };

  std::string product = productName(job.request);
  std::string started = formatRFC3339Nano(clock_.now());
  // A job cancelled while queued stays stopping; it never goes back to running.
  bool present = jobs_.update(job.id, [&](HelperJob& record) {
    if (record.state != JobState::kQueued) return;
    record.state = JobState::kRunning;
    record.phase = "Preparing bounded " + product + " integrity check";
    record.progressCurrent = 2;
    record.startedAt = started;
  });
  if (!present) return jobs_.finish(job.id, unsavedEnding());
  if (shutdown.stop_requested()) return;
  if (ended()) return jobs_.finish(job.id, stoppedEnding(timedOut()));

  bool proceed = jobs_.update(job.id, [&](HelperJob& record) {
    if (record.state != JobState::kRunning) return;
    record.phase = product == "MySQL" ? "Checking MySQL tables" : "Checking PostgreSQL objects";
    record.progressCurrent = 3;
  });
  if (!proceed) return jobs_.finish(job.id, unsavedEnding());
  // A job stopped before its check began ends as cancelled, not stuck stopping.
  if (jobs_.state(job.id) != JobState::kRunning)
    return jobs_.finish(job.id, stoppedEnding(timedOut()));

  // The check ends at the job's deadline, at its cancel, or at the shutdown.
  std::stop_source cut;
  std::stop_callback onCancel(job.cancel, [&cut] { cut.request_stop(); });
  std::stop_callback onShutdown(shutdown, [&cut] { cut.request_stop(); });
  auto remaining = job.deadline - clock_.monotonic();
  CommandContext context = CommandContext::withTimeout(
      std::max<std::chrono::steady_clock::duration>(remaining, std::chrono::seconds(0)),
      cut.get_token());
  DBCheckResult result = checks_.run(context, job.request, kJobMaxStdoutBytes, kJobMaxStderrBytes);

  // At shutdown the record stays as it is; the next start reports it interrupted.
  if (shutdown.stop_requested()) return;
  if (ended() || jobs_.state(job.id) == JobState::kStopping)
    return jobs_.finish(job.id, stoppedEnding(timedOut()));
  jobs_.finish(job.id, completedEnding(result));
}

}  // namespace qv::dbtools
