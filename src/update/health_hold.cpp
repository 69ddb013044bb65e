/*
 * Settles a pending update receipt at start-up and, on a candidate's first start, runs a timed
 * hold on its own thread that marks the receipt healthy if the same image is still running. begin
 * takes the receipt mutex for each read-modify-write and releases it before starting the thread or
 * copying the rollback file, so neither step blocks other users of the receipt. The starts counter
 * goes from 0 to 1 on the first start, so a later start that still finds the receipt pending with
 * starts 1 restores the rollback copy. threadMutex_ orders the thread's creation in begin with
 * stop and join.
 */
#include "update/health_hold.h"

#include <sys/stat.h>

#include "core/state_files.h"
#include "update/copy_executable.h"

namespace qv::update {

Status restoreUpdateRollback(const std::string& stateDir, const std::string& executablePath) {
  const std::string rollback = joinPath(stateDir, kRollbackFileName);
  struct stat st {};
  // stat follows symlinks; a missing file, a directory or any other non-regular file gives
  // kNotFound before the executable path is touched.
  if (::stat(rollback.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(ErrorKind::kNotFound, "retained rollback binary is unavailable");
  }
  return copyExecutable(rollback, executablePath);
}

UpdateHealthHold::UpdateHealthHold(UpdateReceipts& receipts, Clock& clock, AuditSink& audit,
                                   HealthHoldSettings settings)
    : receipts_(receipts), clock_(clock), audit_(audit), settings_(std::move(settings)) {}

// The thread runs hold on this object, so it is asked to stop and joined before the object goes.
UpdateHealthHold::~UpdateHealthHold() {
  stop();
}

Result<bool> UpdateHealthHold::begin() {
  auto held = receipts_.lock();
  auto current = receipts_.readLocked();
  if (!current) return std::unexpected<Error>(current.error());
  // With no receipt, or any state other than pending, there is nothing to settle and start-up goes
  // on (false).
  if (!*current || (*current)->state != kPending) return false;
  UpdateReceipt receipt = **current;

  const std::string path = settings_.executablePath ? settings_.executablePath() : std::string();
  // Without a path the restore has no target: the receipt is closed as rollback_failed, a failing
  // write is ignored, and start-up ends with the error.
  if (path.empty()) {
    receipt.state = kRollbackFailed;
    receipt.reason = "could not identify the running candidate";
    receipt.finishedAt = receipts_.timestamp();
    (void)receipts_.writeLocked(receipt);
    return fail(ErrorKind::kUnavailable, "pending update candidate identity is unavailable");
  }
  const std::string digest = settings_.runningDigest ? settings_.runningDigest() : std::string();
  // A digest unequal to toSHA256, including an empty one when runningDigest is unset, means the
  // candidate is not what runs; the receipt is closed as rolled_back and start-up goes on.
  if (digest != receipt.toSHA256) {
    receipt.state = kRolledBack;
    receipt.reason = "the retained binary is running instead of the pending candidate";
    receipt.finishedAt = receipts_.timestamp();
    (void)receipts_.writeLocked(receipt);
    return false;
  }
  // starts is persisted as 1 before the hold begins, so a restart during the hold reaches the
  // restore below. If that write fails, start-up ends rather than running a hold that is not
  // recorded.
  if (receipt.starts == 0) {
    receipt.starts = 1;
    if (!receipts_.writeLocked(receipt)) {
      return fail(ErrorKind::kUnavailable, "pending update health hold could not be persisted");
    }
    // The receipt lock is released before threadMutex_ is taken; the lambda copies digest and
    // version because receipt is a local that goes out of scope.
    held.unlock();
    std::lock_guard threadLock(threadMutex_);
    thread_ = std::jthread([this, digest = receipt.toSHA256, version = receipt.toVersion](
                               std::stop_token stop) { hold(stop, digest, version); });
    return false;
  }

  // Started before and never finished its hold: bring the retained one back.
  held.unlock();
  // The copy runs without the receipt lock; the receipt is then read again and closed only if it
  // is still pending, since it may have changed meanwhile.
  Status restored = restoreUpdateRollback(settings_.stateDir, path);
  held.lock();
  auto again = receipts_.readLocked();
  if (again && *again && (*again)->state == kPending) {
    UpdateReceipt r = **again;
    r.state = restored ? kRolledBack : kRollbackFailed;
    r.reason = restored
                   ? std::string(kHoldReasonRestarted)
                   : std::string(kHoldReasonRestarted) + ": retained binary could not be restored";
    r.finishedAt = receipts_.timestamp();
    (void)receipts_.writeLocked(r);
  }
  held.unlock();
  if (restored) {
    audit_.append("update_rollback", receipt.toVersion, kHoldReasonRestarted, true);
    return true;
  }
  audit_.append("update_rollback", receipt.toVersion, "retained binary could not be restored",
                false);
  return fail(ErrorKind::kInternal, "pending update rollback failed");
}

void UpdateHealthHold::hold(std::stop_token stop, const std::string& expectedDigest,
                            const std::string& expectedVersion) {
  // sleepFor returning false (a stop request) ends the hold without a write, so the receipt stays
  // pending with starts 1 and the next start restores.
  if (!clock_.sleepFor(settings_.hold, stop)) return;
  auto held = receipts_.lock();
  auto current = receipts_.readLocked();
  if (!current || !*current) return;
  UpdateReceipt receipt = **current;
  // The receipt may have been settled or replaced since the thread started; only the same pending
  // candidate is marked healthy.
  if (receipt.state != kPending || receipt.toSHA256 != expectedDigest) return;
  const std::string path = settings_.executablePath ? settings_.executablePath() : std::string();
  const std::string digest = settings_.runningDigest ? settings_.runningDigest() : std::string();
  // The running build's own version must also equal the recorded toVersion; any mismatch leaves
  // the receipt pending.
  if (path.empty() || digest != expectedDigest || expectedVersion != settings_.version) return;
  receipt.state = kHealthy;
  receipt.reason = kHoldReasonHealthy;
  receipt.finishedAt = receipts_.timestamp();
  (void)receipts_.writeLocked(receipt);
  audit_.append("update_health_hold", expectedVersion, kHoldReasonHealthy, true);
}

// request_stop signals the token that hold passes to sleepFor; holding threadMutex_ keeps begin
// from replacing thread_ while it is joined.
void UpdateHealthHold::stop() {
  std::lock_guard threadLock(threadMutex_);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

// Unlike stop, no stop is requested: the hold runs to its end before this returns.
void UpdateHealthHold::join() {
  std::lock_guard threadLock(threadMutex_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace qv::update
