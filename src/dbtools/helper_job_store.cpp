/*
 * Keeps database integrity-check jobs in memory and as receipts in a private JSON file, and runs
 * each accepted job on a thread of its own. create validates the request, saves a queued receipt
 * and starts a worker. run then moves the job through running and checking to a final state,
 * saving each step through update or finishJob. mutex_ guards all job state, while a process-wide
 * execution slot lets only one check run at a time. load must run first: a failure leaves
 * loadError set, and create then refuses.
 */
#include "dbtools/helper_job_store.h"


#include <algorithm>
#include <cerrno>
#include <set>

#include "http/http_answers.h"
#include "api/request_auth.h"
#include "core/audit_trail.h"
#include "core/state_files.h"
#include "core/state_health.h"
#include "core/text.h"
#include "core/time_text.h"
#include "platform/random_bytes.h"

namespace qv::dbtools {
namespace {

// The name under which this store sets or clears its persistent-state degradation.
constexpr std::string_view kHealthKind = "jobs";

// Process-wide: at most one check runs at a time, even across stores.
struct ExecutionSlot {
  std::mutex mutex;
  std::condition_variable cv;
  // True while one run holds the slot. Waiters poll it in 50 ms steps, and the holder clears it
  // and notifies them.
  bool busy = false;
};
ExecutionSlot& executionSlot() {
  // A function-local static, built on first use and shared by every HelperJobStore in the process.
  static ExecutionSlot slot;
  return slot;
}

bool validClientReference(std::string_view ref) {
  // Up to 128 bytes with no control bytes. An empty reference passes and is then left out of the
  // projection.
  return ref.size() <= 128 && noControlBytes(ref);
}

std::string productName(const DBCheckRequest& request) {
  // Any engine that does not parse as MySQL is named PostgreSQL; create has already limited
  // engines to mysql and postgres.
  return parseDBEngine(request.engine) == DBEngine::kMySQL ? "MySQL" : "PostgreSQL";
}

// What one byte of the text costs once JSON-encoded, at most: the encoder
// escapes quotes, backslashes, control and HTML-significant characters, and
// may turn a stray byte of invalid UTF-8 into a three-byte replacement.
size_t encodedCost(unsigned char b) {
  // A budget counts these worst-case costs, so "a<b" costs 1 + 6 + 1 = 8.
  switch (b) {
    case '"':
    case '\\':
    case '\n':
    case '\r':
    case '\t':
    case '\b':
    case '\f':
      return 2;
    case '<':
    case '>':
    case '&':
      return 6;
    default:
      // Other control bytes and DEL are charged six characters for an escape. Bytes at 0x80 or
      // above are charged 3 for a possible replacement character.
      if (b < 0x20 || b == 0x7f) return 6;
      return b >= 0x80 ? 3 : 1;
  }
}

std::optional<std::string> randomJobID() {
  // 16 random bytes give a 32-character lowercase hex id. If the platform source fails there is no
  // id, and create answers 500.
  unsigned char bytes[16];
  if (!platform::fillRandomBytes(bytes)) return std::nullopt;
  return hexLower(std::span<const unsigned char>(bytes, sizeof bytes));
}

Clock::WallTime createdTime(const HelperJob& job) {
  // An unparseable createdAt sorts as the earliest possible time, so such a receipt comes first
  // and, once finished, is pruned first.
  return parseRFC3339(job.createdAt).value_or(Clock::WallTime::min());
}

}  // namespace

Json helperJobLimitsJson() {
  // The same limits object goes into every job projection and into the list answer.
  return Json{{"maxActive", kJobMaxActive},
              {"maxRetained", kJobMaxRetained},
              {"maxDurationSec", kJobMaxDurationSec},
              {"maxStdoutBytes", kJobMaxStdoutBytes},
              {"maxStderrBytes", kJobMaxStderrBytes}};
}

// Only these four states are final. queued, running, stopping and any unknown state all count as
// active.
bool jobStateFinal(std::string_view state) {
  return state == "succeeded" || state == "failed" || state == "cancelled" ||
         state == "interrupted";
}

// Walks back from the end, adding each byte's worst-case encoded cost, and keeps the longest
// suffix whose total stays within budget. For example, text a b " c with a budget of 4: c costs 1,
// the quote 2 and b 1, for 4 in all. Adding a would make 5, so b " c is kept.
std::string newestOutputWithin(std::string_view text, size_t budget) {
  size_t cost = 0;
  size_t start = text.size();
  while (start > 0) {
    size_t c = encodedCost(static_cast<unsigned char>(text[start - 1]));
    if (cost + c > budget) break;
    cost += c;
    --start;
  }
  // Never begin inside a multi-byte character.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  // Skipping continuation bytes only shortens the kept text, so the budget still holds.
  return std::string(text.substr(start));
}

// forFile selects the on-disk form: it caps each stream and adds ownerKeyID, which the API form
// never carries.
Json helperJobJson(const HelperJob& job, bool forFile) {
  std::string out = job.stdoutText, err = job.stderrText;
  bool truncated = job.truncated;
  if (forFile) {
    // room subtracts the marker's length from the budget, so a cut stream keeps a shorter tail
    // that follows the marker.
    size_t room = kJobStoredStreamBudget - kJobStoredCutMarker.size();
    for (std::string* s : {&out, &err}) {
      // This first call only tests whether the whole stream fits. Only when it does not is the
      // tail recomputed with room and truncated set.
      std::string kept = newestOutputWithin(*s, kJobStoredStreamBudget);
      if (kept.size() < s->size()) {
        *s = std::string(kJobStoredCutMarker) + newestOutputWithin(*s, room);
        truncated = true;
      }
    }
  }
  Json j;
  j["id"] = job.id;
  j["kind"] = job.kind;
  // Empty clientReference, startedAt, finishedAt, stdout and stderr are left out rather than
  // written as empty strings.
  if (!job.clientReference.empty()) j["clientReference"] = job.clientReference;
  j["state"] = job.state;
  j["phase"] = job.phase;
  j["progressCurrent"] = job.progressCurrent;
  j["progressTotal"] = job.progressTotal;
  j["createdAt"] = job.createdAt;
  if (!job.startedAt.empty()) j["startedAt"] = job.startedAt;
  if (!job.finishedAt.empty()) j["finishedAt"] = job.finishedAt;
  j["exit"] = job.exitCode;
  if (!out.empty()) j["stdout"] = out;
  if (!err.empty()) j["stderr"] = err;
  j["truncated"] = truncated;
  j["limits"] = helperJobLimitsJson();
  if (forFile) j["ownerKeyID"] = job.ownerKeyID;
  return j;
}

Result<HelperJob> helperJobFromJson(const Json& value) {
  // Decoding is strict. The stored limits are read into a local and dropped, so a reloaded receipt
  // always shows the current limits when projected again.
  if (!value.is_object()) return fail("job receipt is not an object");
  HelperJob job;
  Json limits;
  ObjectReader r(value, DecodeMode::kStrict, "job");
  r.field("id", job.id).field("kind", job.kind).field("clientReference", job.clientReference);
  r.field("state", job.state).field("phase", job.phase);
  r.field("progressCurrent", job.progressCurrent).field("progressTotal", job.progressTotal);
  r.field("createdAt", job.createdAt).field("startedAt", job.startedAt);
  r.field("finishedAt", job.finishedAt).field("exit", job.exitCode);
  r.field("stdout", job.stdoutText).field("stderr", job.stderrText);
  r.field("truncated", job.truncated).field("limits", limits).field("ownerKeyID", job.ownerKeyID);
  // The reader's error is passed up unchanged; load replaces it with a generic invalid-store
  // error.
  if (auto st = r.finish(); !st) return std::unexpected(st.error());
  return job;
}

HelperJobDeps defaultHelperJobDeps() {
  HelperJobDeps d;
  // The defaults bind the process-wide credential store, the audit trail and the verified atomic
  // private-file writer.
  d.clock = &systemClock();
  d.check = [](const CommandContext& ctx, const DBCheckRequest& req, size_t outLimit,
               size_t errLimit) {
    return executeDBCheck(ctx, dbCredentialStore(), req, outLimit, errLimit);
  };
  d.validate = [](const DBCheckRequest& req) {
    return validateDBCheckRequest(dbCredentialStore(), req);
  };
  d.newID = randomJobID;
  d.audit = [](std::string_view op, std::string_view target, std::string_view result, bool ok) {
    auditAppend(op, target, result, ok);
  };
  d.writeFile = [](const std::string& path, std::string_view content) {
    return writePrivateFileAtomicVerified(path, content);
  };
  return d;
}

HelperJobStore::HelperJobStore(std::string path, HelperJobDeps deps)
    : path_(std::move(path)),
      deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : systemClock()) {
  // A null clock falls back to the system clock, and every function a caller left empty is taken
  // from the defaults.
  HelperJobDeps defaults = defaultHelperJobDeps();
  if (!deps_.check) deps_.check = defaults.check;
  if (!deps_.validate) deps_.validate = defaults.validate;
  if (!deps_.newID) deps_.newID = defaults.newID;
  if (!deps_.audit) deps_.audit = defaults.audit;
  if (!deps_.writeFile) deps_.writeFile = defaults.writeFile;
}

HelperJobStore::~HelperJobStore() {
  // Stop is requested on every job that still has a stop source. The workers are then moved out
  // under the lock and destroyed after it is released. Each jthread joins as it is destroyed, and
  // a finishing worker takes mutex_ itself, so joining under the lock could not finish.
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [_, job] : jobs_) {
      if (job.cancel) job.cancel->request_stop();
    }
    workers.swap(workers_);
  }
  workers.clear();  // joins
}

std::string HelperJobStore::nowText() {
  // Timestamps come from the injected clock, so tests control createdAt, startedAt and finishedAt.
  return formatRFC3339Nano(clock_.now());
}

std::optional<Error> HelperJobStore::loadError() const {
  std::lock_guard lock(mutex_);
  return loadError_;
}

// A missing file means an empty store and clears degradation. The store is degraded, left empty
// and given a loadError when the file is unreadable, is not a JSON array, or has more than
// kJobsLoadMaxEntries entries. The same happens for a null or undecodable entry, an empty id or
// owner, or a duplicate id.
Status HelperJobStore::load() {
  std::lock_guard lock(mutex_);
  jobs_.clear();
  loadError_.reset();
  // degrade also empties the map, so a half-read file never serves jobs.
  auto degrade = [&](std::string_view state, Error error) -> Status {
    jobs_.clear();
    setPersistentStateDegradation(kHealthKind, state);
    loadError_ = error;
    return std::unexpected(std::move(error));
  };

  auto content = readPrivateRegularFileBounded(path_, kJobsFileLimit);
  if (!content) {
    if (content.error().notFound()) {
      clearPersistentStateDegradation(kHealthKind);
      return ok();
    }
    return degrade("unreadable", content.error());
  }
  auto parsed = parseJson(*content);
  if (!parsed || !parsed->is_array() || parsed->size() > kJobsLoadMaxEntries)
    return degrade("invalid", Error("job receipt store is invalid"));

  std::map<std::string, HelperJob> loaded;
  for (const Json& entry : *parsed) {
    if (entry.is_null())
      return degrade("invalid", Error("job receipt store contains an invalid entry"));
    auto job = helperJobFromJson(entry);
    if (!job) return degrade("invalid", Error("job receipt store is invalid"));
    if (job->id.empty() || job->ownerKeyID.empty())
      return degrade("invalid", Error("job receipt store contains an invalid entry"));
    if (loaded.contains(job->id))
      return degrade("invalid", Error("job receipt store contains a duplicate entry"));
    // A job still queued, running or stopping when the file was written cannot be running now. It
    // is rewritten as interrupted, with progress 4 and the load time as its finish.
    if (!jobStateFinal(job->state)) {
      job->state = "interrupted";
      job->phase = "Helper restarted before the job finished";
      job->finishedAt = nowText();
      job->progressCurrent = 4;
    }
    std::string id = job->id;
    loaded.emplace(std::move(id), std::move(*job));
  }
  jobs_ = std::move(loaded);
  // Pruning and saving at once writes the interrupted states back to the file. If that save fails,
  // the data that loaded is dropped and the store is degraded.
  pruneLocked();
  if (auto st = saveLocked(); !st) return degrade("unavailable", st.error());
  clearPersistentStateDegradation(kHealthKind);
  return ok();
}

// Oldest createdAt first, with ties broken by id, so the file order and the pruning order are
// deterministic.
std::vector<const HelperJob*> HelperJobStore::orderedLocked() const {
  std::vector<const HelperJob*> out;
  for (const auto& [_, job] : jobs_) out.push_back(&job);
  std::stable_sort(out.begin(), out.end(), [](const HelperJob* a, const HelperJob* b) {
    auto ta = createdTime(*a), tb = createdTime(*b);
    return ta != tb ? ta < tb : a->id < b->id;
  });
  return out;
}

Status HelperJobStore::saveLocked() {
  Json arr = Json::array();
  // Every save rewrites the whole store in its file form.
  for (const HelperJob* job : orderedLocked()) arr.push_back(helperJobJson(*job, true));
  std::string content = encodeJson(arr, {.indent = 2});
  // A file this store could not read back must never be written.
  if (content.size() > static_cast<size_t>(kJobsFileLimit))
    return fail("job receipt store would exceed its size limit");
  // A successful save after finishJob stored a change only in memory also clears the degradation
  // recorded there.
  Status written = deps_.writeFile(path_, content);
  if (written && unsavedChanges_) {
    unsavedChanges_ = false;
    clearPersistentStateDegradation(kHealthKind);
  }
  return written;
}

void HelperJobStore::pruneLocked() {
  // Only finished receipts are removed, oldest first, until the count is back to kJobMaxRetained.
  // Active jobs are never pruned, so the store can stay over the limit.
  if (jobs_.size() <= kJobMaxRetained) return;
  std::vector<std::string> finishedOldestFirst;
  for (const HelperJob* job : orderedLocked()) {
    if (jobStateFinal(job->state)) finishedOldestFirst.push_back(job->id);
  }
  for (const auto& id : finishedOldestFirst) {
    if (jobs_.size() <= kJobMaxRetained) break;
    jobs_.erase(id);
  }
}

bool HelperJobStore::anyActiveLocked() const {
  // Any non-final job, a stopping one included, makes create refuse with 429.
  return std::any_of(jobs_.begin(), jobs_.end(),
                     [](const auto& kv) { return !jobStateFinal(kv.second.state); });
}

void HelperJobStore::reapThreadsLocked() {
  // Drops the workers whose thread has set done. Their jthread destructor then joins a thread that
  // has already passed its last step.
  std::erase_if(workers_, [](Worker& w) { return w.done->load(); });
}

CreateJobAnswer HelperJobStore::create(const std::string& ownerKeyID,
                                       const std::string& clientReference, const std::string& kind,
                                       const DBCheckRequest& request) {
  // The checks that need no lock come first: the kind must match the engine exactly, and the
  // client reference must be valid. The request is validated with its password cleared, so the
  // stored request never holds a password.
  bool kindMatches = (kind == "mysql_integrity" && request.engine == "mysql") ||
                     (kind == "postgres_integrity" && request.engine == "postgres");
  if (!kindMatches) return {Json(), 400, "unsupported fixed job kind"};
  if (!validClientReference(clientReference)) return {Json(), 400, "invalid client reference"};
  DBCheckRequest req = request;
  req.password.clear();
  if (auto bad = deps_.validate(req)) return {Json(), bad->status, bad->message};

  Json projection;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    // A store with a load error answers 503, and any active job answers 429. With load turning
    // active jobs into interrupted ones, at most one job is ever non-final.
    if (loadError_) return {Json(), 503, "the durable job receipt store is unavailable"};
    if (anyActiveLocked())
      return {Json(), 429, "the helper already has an active long-running job"};
    auto newID = deps_.newID();
    if (!newID) return {Json(), 500, "could not create a secure job identifier"};
    id = *newID;

    HelperJob job;
    job.id = id;
    job.kind = kind;
    job.clientReference = clientReference;
    job.state = "queued";
    job.phase = "Queued";
    job.progressCurrent = 1;
    job.createdAt = nowText();
    job.ownerKeyID = ownerKeyID;
    job.request = req;
    job.cancel = std::make_shared<std::stop_source>();
    job.deadline = clock_.monotonic() + std::chrono::seconds(kJobMaxDurationSec);

    // Pruning may drop finished receipts; a failed save must bring them back.
    auto before = jobs_;
    // The copy was taken before the insert, so restoring it also removes the new job.
    jobs_.emplace(id, std::move(job));
    pruneLocked();
    if (auto st = saveLocked(); !st) {
      jobs_ = std::move(before);
      return {Json(), 500, "could not persist the queued job receipt"};
    }
    // The answer is built before the worker starts, so it always shows the queued state.
    projection = helperJobJson(jobs_.at(id), false);

    reapThreadsLocked();
    // done is shared with the thread so reapThreadsLocked can tell finished workers apart, and
    // running_ counts live workers for waitIdle.
    auto done = std::make_shared<std::atomic<bool>>(false);
    ++running_;
    // The thread lowers running_ under mutex_ and notifies idle_ before it marks itself done.
    workers_.push_back({std::jthread([this, id, done] {
                          run(id);
                          {
                            std::lock_guard l(mutex_);
                            --running_;
                          }
                          idle_.notify_all();
                          done->store(true);
                        }),
                        done});
  }
  // The audit entry is written after the lock is released.
  deps_.audit("job_create", id, kind, true);
  return {projection, 200, ""};
}

std::optional<Json> HelperJobStore::get(const std::string& ownerKeyID,
                                        const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  // A job owned by another key is reported exactly like a missing one.
  if (it == jobs_.end() || it->second.ownerKeyID != ownerKeyID) return std::nullopt;
  return helperJobJson(it->second, false);
}

Json HelperJobStore::list(const std::string& ownerKeyID) const {
  std::lock_guard lock(mutex_);
  Json arr = Json::array();
  auto ordered = orderedLocked();
  // Walks the ordered list backwards, so the newest job comes first.
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
    if ((*it)->ownerKeyID == ownerKeyID) arr.push_back(helperJobJson(**it, false));
  }
  return arr;
}

HelperJobStore::CancelAnswer HelperJobStore::cancel(const std::string& ownerKeyID,
                                                    const std::string& id) {
  // An answer with neither job nor error means the job is missing or foreign.
  CancelAnswer answer;
  std::string kind;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second.ownerKeyID != ownerKeyID) return answer;
    HelperJob& job = it->second;
    bool active = !jobStateFinal(job.state);
    // An active job becomes stopping and is saved before its stop source fires. If the save fails,
    // the job is restored and no stop is requested. A final job is only saved again and returned
    // unchanged.
    if (active) {
      HelperJob before = job;
      job.state = "stopping";
      job.phase = "Stopping now";
      if (auto st = saveLocked(); !st) {
        job = std::move(before);
        answer.error = st.error();
        return answer;
      }
      if (job.cancel) job.cancel->request_stop();
    } else if (auto st = saveLocked(); !st) {
      answer.error = st.error();
      return answer;
    }
    answer.job = helperJobJson(job, false);
    kind = job.kind;
  }
  deps_.audit("job_cancel", id, kind, true);
  return answer;
}

bool HelperJobStore::update(const std::string& id, const std::function<void(HelperJob&)>& change) {
  // A missing id returns false. A failed save restores the previous job and also returns false.
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  HelperJob before = it->second;
  change(it->second);
  if (auto st = saveLocked(); !st) {
    it->second = std::move(before);
    return false;
  }
  return true;
}

void HelperJobStore::finishJob(const std::string& id,
                               const std::function<void(HelperJob&)>& change) {
  if (update(id, change)) return;
  // The final state could not be saved. Keeping the job active would refuse
  // every later job until a restart, so memory moves on and the store reports
  // itself degraded until a save succeeds again.
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  // update has already restored the job to its earlier state, so change is applied to that same
  // state once more.
  change(it->second);
  unsavedChanges_ = true;
  setPersistentStateDegradation(kHealthKind, "unavailable");
}

void HelperJobStore::finishUnsaved(const std::string& id) {
  // Used when a step could not be saved: the job fails with kJobReceiptNotSaved as its stderr,
  // unless it is already final.
  std::string finished = nowText();
  finishJob(id, [&](HelperJob& job) {
    if (jobStateFinal(job.state)) return;
    job.state = "failed";
    job.phase = "Integrity check finished with errors";
    job.progressCurrent = 4;
    job.finishedAt = finished;
    job.exitCode = 1;
    job.stderrText = std::string(kJobReceiptNotSaved);
    job.request.reset();
    job.cancel.reset();
  });
}

// timedOut chooses failed, with the resource-limit text; otherwise the job is cancelled. Both
// clear the request and the stop source.
void HelperJobStore::finishStopped(const std::string& id, bool timedOut) {
  std::string finished = nowText();
  finishJob(id, [&](HelperJob& job) {
    if (jobStateFinal(job.state)) return;
    job.progressCurrent = 4;
    job.finishedAt = finished;
    job.exitCode = 1;
    if (timedOut) {
      job.state = "failed";
      job.phase = "Stopped at the three-minute resource limit";
      job.stderrText = "job exceeded its three-minute resource limit";
    } else {
      job.state = "cancelled";
      job.phase = "Cancelled";
    }
    job.request.reset();
    job.cancel.reset();
  });
}

void HelperJobStore::run(const std::string& id) {
  // The request, deadline and stop source are copied under the lock; a missing job, request or
  // stop source ends the worker without changes.
  std::shared_ptr<std::stop_source> cancel;
  Clock::MonoTime deadline;
  DBCheckRequest request;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || !it->second.request || !it->second.cancel) return;
    cancel = it->second.cancel;
    deadline = it->second.deadline;
    request = *it->second.request;
  }
  std::stop_token stop = cancel->get_token();
  // The deadline was fixed at creation, so time spent queued and waiting for the slot counts
  // against kJobMaxDurationSec.
  auto timedOut = [&] { return clock_.monotonic() >= deadline; };
  auto contextEnded = [&] { return stop.stop_requested() || timedOut(); };

  std::string product = productName(request);
  std::string started = nowText();
  // A job cancelled while queued stays stopping; it never goes back to running.
  bool present = update(id, [&](HelperJob& job) {
    if (job.state != "queued") return;
    job.state = "running";
    job.phase = "Preparing bounded " + product + " integrity check";
    job.progressCurrent = 2;
    job.startedAt = started;
  });
  // The running step could not be saved or the job is gone, so finishUnsaved fails it in memory.
  if (!present) {
    finishUnsaved(id);
    return;
  }

  ExecutionSlot& slot = executionSlot();
  {
    std::unique_lock lock(slot.mutex);
    while (slot.busy && !contextEnded()) slot.cv.wait_for(lock, std::chrono::milliseconds(50));
    // Stopped or out of time while waiting: the slot is left untouched and the job ends stopped.
    if (slot.busy || contextEnded()) {
      lock.unlock();
      finishStopped(id, timedOut());
      return;
    }
    slot.busy = true;
  }
  auto releaseSlot = [&] {
    {
      std::lock_guard lock(slot.mutex);
      slot.busy = false;
    }
    slot.cv.notify_all();
  };

  // The checking step applies only to a running job; a job cancelled after it started keeps its
  // stopping state.
  bool proceed = update(id, [&](HelperJob& job) {
    if (job.state != "running") return;
    job.phase = product == "MySQL" ? "Checking MySQL tables" : "Checking PostgreSQL objects";
    job.progressCurrent = 3;
  });
  // The state is read again because update returns true even when the change did nothing.
  bool stillRunning = false;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    stillRunning = it != jobs_.end() && it->second.state == "running";
  }
  if (!proceed) {
    releaseSlot();
    finishUnsaved(id);
    return;
  }
  if (!stillRunning) {
    releaseSlot();
    // A job stopped before its check began ends as cancelled, not stuck stopping.
    finishStopped(id, timedOut());
    return;
  }

  // The check gets only the time left until the deadline, clamped at zero, and the job's stop
  // token, so cancel reaches the running client.
  auto remaining = deadline - clock_.monotonic();
  CommandContext ctx = CommandContext::withTimeout(
      std::max<std::chrono::steady_clock::duration>(remaining, std::chrono::seconds(0)), stop);
  // Runs without mutex_ held, while the execution slot stays busy.
  DBCheckResult result = deps_.check(ctx, request, kJobMaxStdoutBytes, kJobMaxStderrBytes);

  bool cancelledMeanwhile = false;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    cancelledMeanwhile = it != jobs_.end() && it->second.state == "stopping";
  }
  // A cancel or timeout during the check discards its result, and the stopped state is written
  // before the slot is released.
  if (contextEnded() || cancelledMeanwhile) {
    finishStopped(id, timedOut());
    releaseSlot();
    return;
  }

  std::string kind;
  std::string finished = nowText();
  // Exit code 0 succeeds; any other code fails the job, and the captured output and truncation
  // flag are kept either way.
  finishJob(id, [&](HelperJob& job) {
    kind = job.kind;
    job.progressCurrent = 4;
    job.finishedAt = finished;
    job.exitCode = result.exitCode;
    job.stdoutText = result.stdoutText;
    job.stderrText = result.stderrText;
    job.truncated = result.truncated;
    if (result.exitCode == 0) {
      job.state = "succeeded";
      job.phase = "Integrity check complete";
    } else {
      job.state = "failed";
      job.phase = "Integrity check finished with errors";
    }
    job.request.reset();
    job.cancel.reset();
  });
  // kind is set only when the job was still present. The audit summary is the first stderr line
  // followed by stdout; for example, stderr "x\ny" and stdout "ok" give "x ok".
  if (!kind.empty()) {
    std::string summary(trimSpace(firstLine(trimSpace(result.stderrText))));
    std::string out(trimSpace(result.stdoutText));
    if (!out.empty()) summary += summary.empty() ? out : " " + out;
    deps_.audit("job_" + kind, id, auditSummary(summary), result.exitCode == 0);
  }
  releaseSlot();
}

void HelperJobStore::waitIdle() {
  std::unique_lock lock(mutex_);
  // Blocks until every started worker has lowered running_.
  idle_.wait(lock, [&] { return running_ == 0; });
}

namespace {
std::mutex gJobStoreMutex;
// Never destroyed: at exit a running check must stay "running" in the file (so
// the next start reports it interrupted) instead of being recorded as cancelled.
HelperJobStore* gJobStore = nullptr;
}  // namespace

void setHelperJobStore(std::unique_ptr<HelperJobStore> store) {
  // Deleting the previous store stops its active jobs and joins its workers while gJobStoreMutex
  // is held.
  std::lock_guard lock(gJobStoreMutex);
  delete gJobStore;
  gJobStore = store.release();
}

HelperJobStore* helperJobStore() {
  // A later setHelperJobStore deletes the store this returns, so the pointer must not be kept
  // across a replacement.
  std::lock_guard lock(gJobStoreMutex);
  return gJobStore;
}

void handleJobs(HelperJobStore* store, api::HttpRequest& req, api::HttpResponse& res) {
  if (auto denied = api::signedAdministratorDenied(req); denied.status != 0) {
    api::writeError(res, denied.status, denied.message);
    return;
  }
  // A null store answers 503 before the load check.
  if (store == nullptr) {
    api::writeError(res, 503, "job store unavailable");
    return;
  }
  if (store->loadError()) {
    api::writeError(res, 503, "durable job receipt store unavailable");
    return;
  }
  const std::string& owner = req.auth->keyID;
  auto id = req.queryValue("id");
  if (req.method == "GET") {
    if (!id) {
      api::writeJSON(
          res,
          Json{{"schema", 1}, {"jobs", store->list(owner)}, {"limits", helperJobLimitsJson()}});
      return;
    }
    auto job = store->get(owner, *id);
    if (!job) return api::writeError(res, 404, "job not found");
    api::writeJSON(res, Json{{"schema", 1}, {"job", *job}});
    return;
  }
  if (req.method == "POST") {
    auto body = parseJson(req.body);
    if (!body || !body->is_object()) return api::writeError(res, 400, "bad json");
    std::string kind, clientReference;
    DBCheckRequest check;
    ObjectReader r(*body, DecodeMode::kLenient);
    r.field("kind", kind).field("clientReference", clientReference).field("engine", check.engine);
    r.field("user", check.user).field("databases", check.databases).field("port", check.port);
    r.field("credential", check.credential);
    if (!r.finish()) return api::writeError(res, 400, "bad json");
    CreateJobAnswer answer = store->create(owner, clientReference, kind, check);
    // Any create status other than 200 is sent as the error status with the store's message.
    if (answer.status != 200) return api::writeError(res, answer.status, answer.message);
    api::writeJSON(res, Json{{"schema", 1}, {"job", answer.job}});
    return;
  }
  if (req.method == "DELETE") {
    if (!id) return api::writeError(res, 404, "job not found");
    auto answer = store->cancel(owner, *id);
    // A save error is checked first, since a failed cancel carries no job; an answer without a job
    // is then a missing or foreign id.
    if (answer.error) return api::writeError(res, 500, "could not persist job cancellation");
    if (!answer.job) return api::writeError(res, 404, "job not found");
    api::writeJSON(res, Json{{"schema", 1}, {"job", *answer.job}});
    return;
  }
  api::writeError(res, 405, "method not allowed");
}

}  // namespace qv::dbtools
