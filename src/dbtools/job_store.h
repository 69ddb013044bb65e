// The helper job store: database integrity checks kept as durable job records.
// Every state change is written to "jobs.json" so a controller can read the
// outcome after a restart; a job the agent did not finish loads as
// interrupted. At most one job is active, each controller key sees only its
// own jobs, and finished jobs beyond the retention bound are pruned oldest
// first. The JobRunner claims and runs the queued job.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/audit_sink.h"
#include "core/background_service.h"
#include "core/clock.h"
#include "core/id_source.h"
#include "core/state_health.h"
#include "core/state_writer.h"
#include "dbtools/db_check.h"
#include "dbtools/db_credentials.h"
#include "dbtools/job_record.h"

namespace qv::dbtools {

// The notice the agent writes, followed by the reason, when the store does not load.
inline constexpr std::string_view kJobStoreUnavailable =
    "qvwarden: job receipt store unavailable: ";

struct JobStoreDeps {
  Clock& clock;
  IdSource& ids;  // job ids
  AuditSink& audit;
  StateWriter& writer;  // "jobs.json"
  StateHealth& health;  // reported as kind "jobs"
  // Where the named credential of a request is looked up when it is validated.
  const DBCredentialStore& credentials;
};

// A queued job handed to the runner: what to check and when to give up.
struct ClaimedJob {
  std::string id;
  DBCheckRequest request;
  std::stop_token cancel;  // requested when the owner cancels
  Clock::MonoTime deadline;
};

// How a job ended; the store adds the finish time and progress.
struct JobEnding {
  JobState state = JobState::kFailed;
  std::string phase;
  int64_t exitCode = 1;
  // A check that ran to its end: its output replaces the record's.
  std::optional<DBCheckResult> check;
  // Otherwise, when set, the error output the record is left with.
  std::optional<std::string> stderrText;
};

class HelperJobStore {
 public:
  HelperJobStore(std::string path, JobStoreDeps deps);
  HelperJobStore(const HelperJobStore&) = delete;
  HelperJobStore& operator=(const HelperJobStore&) = delete;

  Status load();
  // The error of the initial load, if it failed.
  std::optional<Error> loadError() const;

  // The queued job. Errors: kInvalid (kind, reference or check parameters),
  // kNotFound (the named credential), kUnavailable (the store did not load),
  // kRefused (another job is active), kInternal (no id, or not saved).
  Result<HelperJob> create(const std::string& ownerKeyID, const std::string& clientReference,
                           const std::string& kind, const DBCheckRequest& request);
  std::optional<HelperJob> get(const std::string& ownerKeyID, const std::string& id) const;
  std::vector<HelperJob> list(const std::string& ownerKeyID) const;  // newest first
  // Asks an active job to stop; a finished one is answered as it is.
  // Errors: kNotFound "job not found", kInternal when not saved.
  Result<HelperJob> cancel(const std::string& ownerKeyID, const std::string& id);

  // The runner's side. The oldest queued job not yet claimed, at most once each.
  std::optional<ClaimedJob> claimNext();
  // Applies `change` under the mutex and saves; a failed save undoes it.
  // False when the job is unknown or the save failed.
  bool update(const std::string& id, const std::function<void(HelperJob&)>& change);
  std::optional<JobState> state(const std::string& id) const;
  // Gives an active job its final state. A completed check is audited.
  void finish(const std::string& id, const JobEnding& ending);

  // The runner to wake when a job is queued (null: none).
  void setRunner(BackgroundService* runner);

 private:
  struct Entry {
    HelperJob job;
    // Held in memory only while the job is active.
    std::optional<DBCheckRequest> request;  // until claimed
    std::stop_source cancel;
    Clock::MonoTime deadline{};
  };

  Status saveLocked();
  void pruneLocked();
  bool anyActiveLocked() const;
  std::vector<const HelperJob*> orderedLocked() const;
  std::string nowText();

  std::string path_;
  JobStoreDeps deps_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::optional<Error> loadError_;
  bool unsavedChanges_ = false;  // a final state is only in memory

  std::mutex runnerMutex_;  // taken alone, never with mutex_
  BackgroundService* runner_ = nullptr;
};

}  // namespace qv::dbtools
