// The bearer credential: the operator's shared secret whose only power is the
// first key enrolment. It is read by every bootstrap check under a shared
// lock; a signed controller rotates it through /credential, and the stored
// "auth-token" wins over the configured value across restarts (loadConfig
// reads it back at start-up).
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/audit_sink.h"
#include "core/config.h"

namespace qv::api {

using qv::kAuthTokenFileName;
using qv::validBearerToken;

inline constexpr std::string_view kInvalidReplacementToken = "invalid replacement token";
inline constexpr std::string_view kReplacementNotPersisted = "could not persist replacement token";

class BearerCredential {
 public:
  // `token` is the configured credential; `audit` records each rotation.
  BearerCredential(std::string stateDir, std::string token, AuditSink& audit);

  std::string currentBearerToken() const;
  void setBearerToken(std::string token);
  // Writes "auth-token" (the token and a line feed).
  Status persistBearerToken(std::string_view token) const;
  // Checks, persists, then replaces, and audits the rotation. A token that is
  // not acceptable is kInvalid (kInvalidReplacementToken); a failed write is
  // kUnavailable (kReplacementNotPersisted) and leaves the old token in force.
  // Rotations are serialised across both steps so the file and the memory
  // never disagree.
  Status rotate(std::string token);

 private:
  const std::string stateDir_;
  AuditSink& audit_;
  mutable std::shared_mutex mutex_;
  std::mutex rotateMutex_;
  std::string token_;
};

}  // namespace qv::api
