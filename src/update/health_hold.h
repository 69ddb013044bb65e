// The candidate's side of an update: at start-up a "pending" receipt is
// settled before anything else runs. The candidate's first start counts
// itself and is watched for 30 seconds; still running then, it is "healthy".
// A second start while still pending means it did not survive its hold: the
// retained executable is restored and the process ends, so the service
// manager starts the restored one.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/result.h"
#include "core/audit_sink.h"
#include "core/clock.h"
#include "update/update_receipt.h"

namespace qv::update {

inline constexpr std::string_view kRollbackFileName = "qvwarden.rollback";
inline constexpr std::chrono::seconds kHealthHold{30};

inline constexpr std::string_view kHoldReasonRestarted =
    "candidate restarted before the 30-second health hold completed";
inline constexpr std::string_view kHoldReasonHealthy =
    "candidate remained healthy for the 30-second hold";

// Puts "qvwarden.rollback" of the state directory over `executablePath` in
// one atomic copy: a failed copy leaves the candidate in place.
Status restoreUpdateRollback(const std::string& stateDir, const std::string& executablePath);

struct HealthHoldSettings {
  std::string stateDir;
  // The running release's own version constant.
  std::string version;
  // Where the running executable is installed; empty: unknown.
  std::function<std::string()> executablePath;
  // Digest of the running image ("/proc/self/exe"); empty: unknown.
  std::function<std::string()> runningDigest;
  std::chrono::nanoseconds hold = kHealthHold;
};

class UpdateHealthHold {
 public:
  UpdateHealthHold(UpdateReceipts& receipts, Clock& clock, AuditSink& audit,
                   HealthHoldSettings settings);
  ~UpdateHealthHold();
  UpdateHealthHold(const UpdateHealthHold&) = delete;
  UpdateHealthHold& operator=(const UpdateHealthHold&) = delete;

  // Settles a pending receipt at start-up. true: the retained executable was
  // restored and the process must end now (status 0). Errors end start-up:
  // the receipt's read errors, "pending update candidate identity is
  // unavailable", "pending update health hold could not be persisted",
  // "pending update rollback failed". On a first start the hold runs on its
  // own thread, sleeping through the clock.
  Result<bool> begin();

  // The hold itself, for `expectedDigest` and `expectedVersion` (the thread
  // runs it; tests call it directly on a fake clock).
  void hold(std::stop_token stop, const std::string& expectedDigest,
            const std::string& expectedVersion);

  // Ends the hold early (shutdown) and waits for its thread.
  void stop();
  // Waits for the hold's thread to finish by itself (tests).
  void join();

 private:
  UpdateReceipts& receipts_;
  Clock& clock_;
  AuditSink& audit_;
  HealthHoldSettings settings_;
  std::mutex threadMutex_;
  std::jthread thread_;
};

}  // namespace qv::update
