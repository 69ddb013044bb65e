// The update receipt, "update-receipt.json" in the state directory: what an
// update installed (versions, digests, the release signature and key) and
// how it ended. Written "pending" just before the swap; the candidate's
// start-up and its health hold settle it. One mutex covers every
// read-modify-write of the file.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/clock.h"
#include "core/state_writer.h"
#include "json/json.h"

namespace qv::update {

inline constexpr std::string_view kReceiptFileName = "update-receipt.json";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kHealthy = "healthy";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kRolledBack = "rolled_back";
inline constexpr std::string_view kRollbackFailed = "rollback_failed";
inline constexpr std::string_view kReceiptUnreadable = "update receipt cannot be read safely";
inline constexpr std::string_view kReceiptInvalid = "update receipt is invalid";

struct UpdateReceipt {
  int64_t schema = 1;
  std::string state;
  std::string fromVersion;
  std::string toVersion;
  std::string fromSHA256;
  std::string toSHA256;
  std::string candidateSignature;
  std::string releaseKeyFingerprint;
  std::string startedAt;
  std::string finishedAt;  // omitted when empty
  int64_t starts = 0;
  std::string reason;  // omitted when empty

  Json toJson() const;
};

// Exactly 64 lower-case hex digits.
bool validHexDigest(std::string_view text);
bool validUpdateReceipt(const UpdateReceipt& receipt);

// The file's text: two-space indent, keys in the record's order.
std::string encodeUpdateReceipt(const UpdateReceipt& receipt);
// Members matched leniently, unknown ones ignored; kInvalid with
// "update receipt is invalid" for anything that is not a valid receipt.
Result<UpdateReceipt> decodeUpdateReceipt(std::string_view text);

class UpdateReceipts {
 public:
  UpdateReceipts(std::string stateDir, StateWriter& writer, Clock& clock);

  // The receipt mutex; the *Locked calls expect it held.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // nullopt when there is no file. Errors: "update receipt cannot be read
  // safely" (kUnavailable) and "update receipt is invalid" (kInvalid).
  Result<std::optional<UpdateReceipt>> readLocked() const;
  // Refuses an invalid receipt ("refusing to persist an invalid update receipt").
  Status writeLocked(const UpdateReceipt& receipt);
  Status save(const UpdateReceipt& receipt);
  Result<std::optional<UpdateReceipt>> read();

  // A "pending" receipt becomes "failed" with `reason`; anything else is left
  // alone, and a failed write is ignored.
  void failPendingUpdate(std::string_view reason);

  // Now as a receipt writes it (UTC, RFC 3339 with the fraction's trailing zeros dropped).
  std::string timestamp();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  StateWriter& writer_;
  Clock& clock_;
  std::mutex mutex_;
};

}  // namespace qv::update
