// The approved-key store ("keys.json"): the Ed25519 keys that may sign
// requests, each with its role, and the verification of one signed request
// (header checks, 60-second window, replay cache). Enrolments and
// revocations are audited.
//
//   KeyStore keys(joinPath(stateDir, kKeysFileName), clock, audit);
//   if (auto st = keys.load(); !st) ...            // start-up refuses a bad store
//   SignedCheck c = keys.verifySigned(method, target, body, headers, clock.now());
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/nonce_cache.h"
#include "base/result.h"
#include "core/audit_sink.h"
#include "core/clock.h"
#include "json/json.h"

namespace qv::api {

inline constexpr std::string_view kKeysFileName = "keys.json";
inline constexpr int64_t kKeysFileLimit = 1'048'576;
inline constexpr size_t kMaxApprovedKeys = 128;
inline constexpr size_t kMaxPublicKeyText = 256;
inline constexpr size_t kMaxLabelBytes = 120;
inline constexpr int64_t kSignatureWindowSeconds = 60;

inline constexpr std::string_view kRoleController = "controller";
inline constexpr std::string_view kRoleObserver = "observer";
inline constexpr std::string_view kRoleUpdater = "updater";

inline constexpr std::string_view kLastControllerRevoke =
    "cannot revoke the last controller key; enroll its replacement first";
// The bootstrap refusal once any key exists (the same text the wrapper uses).
inline constexpr std::string_view kBootstrapClosed = "request signing required";
inline constexpr std::string_view kLastControllerDemote =
    "cannot change the role of the last controller key; enroll its replacement first";

struct ApprovedKey {
  std::string keyID;
  std::string publicKeyBase64;
  std::string label;
  std::string addedAt;
  std::string role;
  bool readOnly = false;

  Json toJson() const;
};

// The four signing header texts of one request (first values; empty when absent).
struct SigningHeaderValues {
  std::string_view key;
  std::string_view timestamp;
  std::string_view nonce;
  std::string_view sign;
};

struct SignedCheck {
  enum class Outcome { kUnsigned, kValid, kInvalid };
  Outcome outcome = Outcome::kUnsigned;
  ApprovedKey key;     // when valid
  std::string reason;  // when invalid
};

bool validKeyLabel(std::string_view label);
// "controller", "observer" or "updater".
bool knownKeyRole(std::string_view role);

// Failures of the store's operations carry these kinds:
//   kInvalid      the key, label, role or key id given is not acceptable
//   kUnavailable  the store was refused at load (every change is refused then)
//   kTooLarge     the store holds kMaxApprovedKeys already
//   kRefused      the change would leave no controller key
//   kClosed       bootstrap enrolment after the first key
//   kNotFound     no such key to revoke
//   kInternal     the file could not be written (memory is left as it was)
class KeyStore {
 public:
  KeyStore(std::string path, Clock& clock, AuditSink& audit);

  Status load();
  std::optional<Error> loadError() const;
  bool bootstrapAvailable() const;
  size_t count() const;
  std::map<std::string, size_t> roleCounts() const;
  // Every key, sorted by role, then label, then key id.
  std::vector<ApprovedKey> list() const;

  Result<ApprovedKey> addRole(std::string_view publicKeyBase64, std::string_view label,
                              std::string_view role);
  // The bearer enrolment: a controller key, only while the store is empty
  // (checked under the same lock as the insertion, so two concurrent
  // bootstrap requests cannot both enrol).
  Result<ApprovedKey> addFirstController(std::string_view publicKeyBase64, std::string_view label);
  // Takes a key id as 32 lower-case hex digits.
  Status remove(std::string_view keyID);

  SignedCheck verifySigned(std::string_view method, std::string_view target, std::string_view body,
                           const SigningHeaderValues& headers, Clock::WallTime now);
  // What verifySigned checks before the signature: the headers' forms, the
  // key approved and the timestamp in its window, with the same reasons.
  // kValid here only means nothing refuses the request before its body is read.
  SignedCheck checkSigningHeaders(const SigningHeaderValues& headers, Clock::WallTime now);

 private:
  Status saveLocked() const;
  Result<ApprovedKey> add(std::string_view publicKeyBase64, std::string_view label,
                          std::string_view role, bool onlyWhenEmpty);
  Status insertLocked(const ApprovedKey& key, bool onlyWhenEmpty);
  Status removeLocked(const std::string& keyID);
  SignedCheck checkSigningHeadersLocked(const SigningHeaderValues& headers, Clock::WallTime now) const;

  const std::string path_;
  Clock& clock_;
  AuditSink& audit_;
  mutable std::mutex mutex_;
  std::map<std::string, ApprovedKey> keys_;
  NonceCache seen_;
  std::optional<Error> loadErr_;
};

}  // namespace qv::api
