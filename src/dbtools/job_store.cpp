/*
 * Keeps every job record in a map keyed by id and rewrites the whole set to the file after each
 * change, under one mutex. `load` reads the bounded file, rejects a malformed one, turns
 * unfinished records into interrupted ones, prunes them and saves them back. `create` validates
 * and queues a job, saves it and wakes the runner. The runner then takes the request once through
 * `claimNext`, moves the record through `update` and ends it with `finish`. `create`, `cancel` and
 * `update` undo their in-memory change when the save fails; `finish` keeps the final state and
 * reports the store degraded instead.
 */
#include "dbtools/job_store.h"

#include <algorithm>

#include "core/audit_trail.h"
#include "core/state_files.h"
#include "core/text.h"
#include "core/time_text.h"

namespace qv::dbtools {
namespace {

// The health key that load and save failures are reported under, and cleared from again.
constexpr std::string_view kHealthKind = "jobs";

// Allows at most 128 bytes and no control bytes; an empty reference passes.
bool validClientReference(std::string_view ref) {
  return ref.size() <= 128 && noControlBytes(ref);
}

// A createdAt that does not parse sorts as the earliest time, so such a finished record is the
// first one pruned.
Clock::WallTime createdTime(const HelperJob& job) {
  return parseRFC3339(job.createdAt).value_or(Clock::WallTime::min());
}

// The audit result of a completed check: its first error line and its output.
std::string checkSummary(const DBCheckResult& result) {
  // For example, stderr "  error: x\nmore" and stdout " ok " give "error: x ok" before
  // auditSummary is applied.
  std::string summary(trimSpace(firstLine(trimSpace(result.stderrText))));
  std::string out(trimSpace(result.stdoutText));
  if (!out.empty()) summary += summary.empty() ? out : " " + out;
  return auditSummary(summary);
}

}  // namespace

HelperJobStore::HelperJobStore(std::string path, JobStoreDeps deps)
    : path_(std::move(path)), deps_(deps) {}

std::string HelperJobStore::nowText() {
  return formatRFC3339Nano(deps_.clock.now());
}

std::optional<Error> HelperJobStore::loadError() const {
  std::lock_guard lock(mutex_);
  return loadError_;
}

void HelperJobStore::setRunner(BackgroundService* runner) {
  std::lock_guard lock(runnerMutex_);
  runner_ = runner;
}

// Clearing first means a failed load leaves no records. A missing file counts as an empty store,
// while any other failure sets loadError_, which makes create refuse later jobs.
Status HelperJobStore::load() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  loadError_.reset();
  auto degrade = [&](std::string_view state, Error error) -> Status {
    entries_.clear();
    deps_.health.setDegraded(kHealthKind, state);
    loadError_ = error;
    return std::unexpected(std::move(error));
  };

  auto content = readPrivateRegularFileBounded(path_, kJobsFileLimit);
  if (!content) {
    if (content.error().notFound()) {
      deps_.health.clear(kHealthKind);
      return ok();
    }
    return degrade("unreadable", content.error());
  }
  auto parsed = parseJson(*content);
  // A file holding more than 128 entries is rejected as a whole, before any entry is decoded.
  if (!parsed || !parsed->is_array() || parsed->size() > kJobsLoadMaxEntries)
    return degrade("invalid", Error(ErrorKind::kInvalid, "job receipt store is invalid"));

  std::map<std::string, Entry> loaded;
  for (const Json& item : *parsed) {
    if (item.is_null())
      return degrade("invalid",
                     Error(ErrorKind::kInvalid, "job receipt store contains an invalid entry"));
    auto job = helperJobFromJson(item);
    if (!job) return degrade("invalid", Error(ErrorKind::kInvalid, "job receipt store is invalid"));
    if (job->id.empty() || job->ownerKeyID.empty())
      return degrade("invalid",
                     Error(ErrorKind::kInvalid, "job receipt store contains an invalid entry"));
    if (loaded.contains(job->id))
      return degrade("invalid",
                     Error(ErrorKind::kInvalid, "job receipt store contains a duplicate entry"));
    // Any non-final state, including an unknown text that the decoder reads as running, becomes
    // interrupted at progress 4 with the load time as its finish time.
    if (!jobStateFinal(job->state)) {
      job->state = JobState::kInterrupted;
      job->phase = "Helper restarted before the job finished";
      job->finishedAt = nowText();
      job->progressCurrent = 4;
    }
    std::string id = job->id;
    Entry entry;
    entry.job = std::move(*job);
    loaded.emplace(std::move(id), std::move(entry));
  }
  entries_ = std::move(loaded);
  pruneLocked();
  // Saving here writes the interrupted states back, so a later restart finds them already final;
  // if this save fails, degrade drops the loaded records.
  if (auto st = saveLocked(); !st) return degrade("unavailable", st.error());
  deps_.health.clear(kHealthKind);
  return ok();
}

// Oldest createdAt first, with ties broken by id, so the order is the same on every call.
std::vector<const HelperJob*> HelperJobStore::orderedLocked() const {
  std::vector<const HelperJob*> out;
  for (const auto& [_, entry] : entries_) out.push_back(&entry.job);
  std::stable_sort(out.begin(), out.end(), [](const HelperJob* a, const HelperJob* b) {
    auto ta = createdTime(*a), tb = createdTime(*b);
    return ta != tb ? ta < tb : a->id < b->id;
  });
  return out;
}

// Writes the whole array each time. The size check keeps the file within the limit that load
// reads, so a written store can always be loaded again.
Status HelperJobStore::saveLocked() {
  Json arr = Json::array();
  for (const HelperJob* job : orderedLocked()) arr.push_back(helperJobJson(*job, JobView::kFile));
  std::string content = encodeJson(arr, {.indent = 2});
  // A file this store could not read back must never be written.
  if (content.size() > static_cast<size_t>(kJobsFileLimit))
    return fail(ErrorKind::kTooLarge, "job receipt store would exceed its size limit");
  Status written = deps_.writer.write(path_, content);
  // Health is cleared here only to recover from an earlier failed save in finish; a successful
  // save with nothing pending leaves health untouched.
  if (written && unsavedChanges_) {
    unsavedChanges_ = false;
    deps_.health.clear(kHealthKind);
  }
  return written;
}

// Only finished records are dropped, oldest first, so active jobs are never lost. Example: 17
// records with one queued drop the oldest finished one, leaving 16.
void HelperJobStore::pruneLocked() {
  if (entries_.size() <= kJobMaxRetained) return;
  std::vector<std::string> finishedOldestFirst;
  for (const HelperJob* job : orderedLocked()) {
    if (jobStateFinal(job->state)) finishedOldestFirst.push_back(job->id);
  }
  for (const auto& id : finishedOldestFirst) {
    if (entries_.size() <= kJobMaxRetained) break;
    entries_.erase(id);
  }
}

// Stopping counts as active, so create keeps refusing until finish gives the job a final state.
bool HelperJobStore::anyActiveLocked() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const auto& kv) { return !jobStateFinal(kv.second.job.state); });
}

Result<HelperJob> HelperJobStore::create(const std::string& ownerKeyID,
                                         const std::string& clientReference,
                                         const std::string& kind, const DBCheckRequest& request) {
  // The kind must name the same engine as the request; for example, "mysql_integrity" with engine
  // "postgres" is refused.
  bool kindMatches = (kind == "mysql_integrity" && request.engine == "mysql") ||
                     (kind == "postgres_integrity" && request.engine == "postgres");
  if (!kindMatches) return fail(ErrorKind::kInvalid, "unsupported fixed job kind");
  if (!validClientReference(clientReference))
    return fail(ErrorKind::kInvalid, "invalid client reference");
  DBCheckRequest req = request;
  // The password is cleared before validation and before the request is stored, so the copy that
  // is held and later claimed carries none.
  req.password.clear();
  if (auto valid = validateDBCheckRequest(deps_.credentials, req); !valid)
    return std::unexpected(valid.error());

  HelperJob created;
  {
    std::lock_guard lock(mutex_);
    if (loadError_)
      return fail(ErrorKind::kUnavailable, "the durable job receipt store is unavailable");
    if (anyActiveLocked())
      return fail(ErrorKind::kRefused, "the helper already has an active long-running job");
    auto newID = deps_.ids.newID();
    if (!newID) return fail(ErrorKind::kInternal, "could not create a secure job identifier");

    Entry entry;
    entry.job.id = *newID;
    entry.job.kind = kind;
    entry.job.clientReference = clientReference;
    entry.job.state = JobState::kQueued;
    entry.job.phase = "Queued";
    entry.job.progressCurrent = 1;
    entry.job.createdAt = nowText();
    entry.job.ownerKeyID = ownerKeyID;
    entry.request = req;
    // The deadline is set at creation on the monotonic clock, so time spent queued counts toward
    // the 180 seconds.
    entry.deadline = deps_.clock.monotonic() + std::chrono::seconds(kJobMaxDurationSec);

    // Pruning may drop finished receipts; a failed save must bring them back.
    auto before = entries_;
    std::string id = entry.job.id;
    entries_.emplace(id, std::move(entry));
    pruneLocked();
    if (auto st = saveLocked(); !st) {
      entries_ = std::move(before);
      return fail(ErrorKind::kInternal, "could not persist the queued job receipt");
    }
    created = entries_.at(id).job;
  }
  // Audit and wake run after mutex_ is released, and runnerMutex_ is taken on its own.
  deps_.audit.append("job_create", created.id, kind, true);
  {
    std::lock_guard lock(runnerMutex_);
    if (runner_) runner_->wake();
  }
  return created;
}

std::optional<HelperJob> HelperJobStore::get(const std::string& ownerKeyID,
                                             const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // A job owned by another key gets the same answer as an unknown id.
  if (it == entries_.end() || it->second.job.ownerKeyID != ownerKeyID) return std::nullopt;
  return it->second.job;
}

std::vector<HelperJob> HelperJobStore::list(const std::string& ownerKeyID) const {
  std::lock_guard lock(mutex_);
  std::vector<HelperJob> out;
  auto ordered = orderedLocked();
  // Walking the oldest-first order backwards gives newest first.
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
    if ((*it)->ownerKeyID == ownerKeyID) out.push_back(**it);
  }
  return out;
}

Result<HelperJob> HelperJobStore::cancel(const std::string& ownerKeyID, const std::string& id) {
  HelperJob answer;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.job.ownerKeyID != ownerKeyID)
      return fail(ErrorKind::kNotFound, "job not found");
    Entry& entry = it->second;
    // The stopping state is saved before the stop is requested, so a failed save leaves the check
    // running and the record unchanged.
    if (!jobStateFinal(entry.job.state)) {
      HelperJob before = entry.job;
      entry.job.state = JobState::kStopping;
      entry.job.phase = "Stopping now";
      if (auto st = saveLocked(); !st) {
        entry.job = std::move(before);
        return fail(ErrorKind::kInternal, "could not persist job cancellation");
      }
      // For a job not yet claimed, the token that claimNext later hands out is already stopped, so
      // the runner ends the job as soon as it checks.
      entry.cancel.request_stop();
    } else if (auto st = saveLocked(); !st) {
      return fail(ErrorKind::kInternal, "could not persist job cancellation");
    }
    answer = entry.job;
  }
  deps_.audit.append("job_cancel", id, answer.kind, true);
  return answer;
}

// Moving the request out and resetting it makes each job claimable at most once. finish also
// resets it, so a job that ends before being claimed is never handed out.
std::optional<ClaimedJob> HelperJobStore::claimNext() {
  std::lock_guard lock(mutex_);
  for (const HelperJob* job : orderedLocked()) {
    Entry& entry = entries_.at(job->id);
    if (!entry.request) continue;
    ClaimedJob claimed{.id = job->id,
                       .request = std::move(*entry.request),
                       .cancel = entry.cancel.get_token(),
                       .deadline = entry.deadline};
    entry.request.reset();
    return claimed;
  }
  return std::nullopt;
}

// The save happens even when `change` leaves the record as it was, so false can mean a failed
// write as well as an unknown id.
bool HelperJobStore::update(const std::string& id, const std::function<void(HelperJob&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  HelperJob before = it->second.job;
  change(it->second.job);
  if (auto st = saveLocked(); !st) {
    it->second.job = std::move(before);
    return false;
  }
  return true;
}

std::optional<JobState> HelperJobStore::state(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.job.state;
}

void HelperJobStore::finish(const std::string& id, const JobEnding& ending) {
  // The finish time is read before locking; a missing or already-final job is left untouched, so a
  // second finish has no effect.
  std::string finished = nowText();
  std::optional<HelperJob> completed;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || jobStateFinal(it->second.job.state)) return;
    Entry& entry = it->second;
    HelperJob& job = entry.job;
    job.state = ending.state;
    job.phase = ending.phase;
    job.progressCurrent = 4;
    job.finishedAt = finished;
    job.exitCode = ending.exitCode;
    // Only a completed check replaces both streams; otherwise stdout stays as it was, and stderr
    // changes only when the ending sets it.
    if (ending.check) {
      job.stdoutText = ending.check->stdoutText;
      job.stderrText = ending.check->stderrText;
      job.truncated = ending.check->truncated;
    } else if (ending.stderrText) {
      job.stderrText = *ending.stderrText;
    }
    entry.request.reset();
    if (auto st = saveLocked(); !st) {
      // Keeping the job active would refuse every later job until a restart,
      // so memory moves on and the store reports itself degraded until a
      // save succeeds again.
      unsavedChanges_ = true;
      deps_.health.setDegraded(kHealthKind, "unavailable");
    }
    // Only completed checks are audited, using the copy taken here, after the lock is released.
    if (ending.check) completed = job;
  }
  if (completed) {
    deps_.audit.append("job_" + completed->kind, id, checkSummary(*ending.check),
                       ending.check->exitCode == 0);
  }
}

}  // namespace qv::dbtools
