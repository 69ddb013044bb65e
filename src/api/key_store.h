// The approved-key store ("keys.json"): the Ed25519 keys that may sign
// requests, each with its role, plus the verification of one signed request
// (header checks, 60-second window, replay cache) and the /keys route.
//
//   KeyStore keys(joinPath(stateDir, kKeysFileName), systemClock());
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

#include "http/http_types.h"
#include "api/nonce_cache.h"
#include "core/clock.h"
#include "base/result.h"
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

class KeyStore {
 public:
  KeyStore(std::string path, Clock& clock);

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
  Status remove(std::string_view keyID);
  bool registerNonce(std::string_view nonce, Clock::WallTime now);

  SignedCheck verifySigned(std::string_view method, std::string_view target,
                           std::string_view body, const SigningHeaderValues& headers,
                           Clock::WallTime now);

 private:
  Status saveLocked() const;
  Result<ApprovedKey> add(std::string_view publicKeyBase64, std::string_view label,
                          std::string_view role, bool onlyWhenEmpty);

  const std::string path_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, ApprovedKey> keys_;
  NonceCache seen_;
  std::optional<Error> loadErr_;
};

// The /keys route (behind the mutation wrapper).
Handler makeKeysHandler(KeyStore& store);

}  // namespace qv::api
