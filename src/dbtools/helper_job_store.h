// The helper job store: database integrity checks run as durable background
// jobs. Every state change is written to "jobs.json" so a controller can read
// the outcome after a restart, and a job cut off by a restart is reported as
// interrupted. One job runs at a time, each for at most three minutes with
// bounded output; each controller key sees only its own jobs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "http/http_types.h"
#include "core/clock.h"
#include "base/result.h"
#include "dbtools/db_check.h"
#include "json/json.h"

namespace qv::dbtools {

inline constexpr std::string_view kJobsFileName = "jobs.json";
inline constexpr int64_t kJobsFileLimit = 1'048'576;
inline constexpr size_t kJobsLoadMaxEntries = 128;
inline constexpr int kJobMaxActive = 1;
inline constexpr size_t kJobMaxRetained = 16;
inline constexpr int kJobMaxDurationSec = 180;
inline constexpr size_t kJobMaxStdoutBytes = 262144;
inline constexpr size_t kJobMaxStderrBytes = 262144;
// What one output stream may take in "jobs.json" once encoded, so that the
// retained jobs always fit the file's read limit; the newest output is kept.
inline constexpr size_t kJobStoredStreamBudget = 16384;
inline constexpr std::string_view kJobStoredCutMarker =
    "[earlier output not kept in the stored receipt]\n";

inline constexpr std::string_view kJobReceiptNotSaved =
    "the job receipt could not be saved; the check was not run";

Json helperJobLimitsJson();

struct HelperJob {
  std::string id;
  std::string kind;
  std::string clientReference;
  std::string state;
  std::string phase;
  int64_t progressCurrent = 1;
  int64_t progressTotal = 4;
  std::string createdAt;
  std::string startedAt;
  std::string finishedAt;
  int64_t exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
  bool truncated = false;
  std::string ownerKeyID;

  // Held in memory only while the job is active.
  std::optional<DBCheckRequest> request;
  std::shared_ptr<std::stop_source> cancel;
  Clock::MonoTime deadline{};
};

bool jobStateFinal(std::string_view state);

// The caller's view (no owner key); `forFile` adds the owner and bounds the output.
Json helperJobJson(const HelperJob& job, bool forFile);
Result<HelperJob> helperJobFromJson(const Json& value);

// The newest bytes of `text` whose JSON encoding takes at most `budget` bytes,
// starting on a character boundary.
std::string newestOutputWithin(std::string_view text, size_t budget);

struct HelperJobDeps {
  Clock* clock = nullptr;  // null: the system clock
  // Runs one validated check (default: executeDBCheck with the credential store).
  std::function<DBCheckResult(const CommandContext&, const DBCheckRequest&, size_t, size_t)> check;
  std::function<std::optional<DBCheckValidationError>(const DBCheckRequest&)> validate;
  // 32 lower-case hex digits from 16 random bytes; nullopt when randomness fails.
  std::function<std::optional<std::string>()> newID;
  std::function<void(std::string_view, std::string_view, std::string_view, bool)> audit;
  std::function<Status(const std::string&, std::string_view)> writeFile;
};

struct CreateJobAnswer {
  Json job;  // the projection when status is 200
  int status = 200;
  std::string message;
};

class HelperJobStore {
 public:
  HelperJobStore(std::string path, HelperJobDeps deps);
  ~HelperJobStore();
  HelperJobStore(const HelperJobStore&) = delete;
  HelperJobStore& operator=(const HelperJobStore&) = delete;

  Status load();
  // The error of the initial load, if it failed.
  std::optional<Error> loadError() const;

  CreateJobAnswer create(const std::string& ownerKeyID, const std::string& clientReference,
                         const std::string& kind, const DBCheckRequest& request);
  std::optional<Json> get(const std::string& ownerKeyID, const std::string& id) const;
  Json list(const std::string& ownerKeyID) const;  // newest first
  struct CancelAnswer {
    std::optional<Json> job;  // nullopt: not found
    std::optional<Error> error;
  };
  CancelAnswer cancel(const std::string& ownerKeyID, const std::string& id);

  // Applies `change` under the mutex and saves; a failed save undoes it.
  bool update(const std::string& id, const std::function<void(HelperJob&)>& change);

  // Waits until no job runs in the background (tests and shutdown).
  void waitIdle();

 private:
  void run(const std::string& id);
  void finishJob(const std::string& id, const std::function<void(HelperJob&)>& change);
  // A job whose progress could not be saved ends failed instead of staying active.
  void finishUnsaved(const std::string& id);
  void finishStopped(const std::string& id, bool timedOut);
  Status saveLocked();
  void pruneLocked();
  bool anyActiveLocked() const;
  std::vector<const HelperJob*> orderedLocked() const;
  void reapThreadsLocked();
  std::string nowText();

  std::string path_;
  HelperJobDeps deps_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, HelperJob> jobs_;
  std::optional<Error> loadError_;
  bool unsavedChanges_ = false;  // a final state is only in memory
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::condition_variable idle_;
  int running_ = 0;
};

// Default dependencies: the system clock, real checks with the process-wide
// credential store, getrandom, the audit trail and the private writer.
HelperJobDeps defaultHelperJobDeps();

// The route "/jobs"; `store` may be null (no store).
void handleJobs(HelperJobStore* store, api::HttpRequest& req, api::HttpResponse& res);

// The process-wide store: created and loaded at start-up.
void setHelperJobStore(std::unique_ptr<HelperJobStore> store);
HelperJobStore* helperJobStore();

}  // namespace qv::dbtools
