/*
 * Keeps the current bearer token in memory behind a reader-writer lock and rotates it by writing
 * the state file first, swapping the in-memory value only once that write succeeds.
 */
#include "api/bearer_credential.h"

#include <utility>

#include "core/state_files.h"

namespace qv::api {

BearerCredential::BearerCredential(std::string stateDir, std::string token, AuditSink& audit)
    : stateDir_(std::move(stateDir)), audit_(audit), token_(std::move(token)) {}

std::string BearerCredential::currentBearerToken() const {
  std::shared_lock lock(mutex_);
  return token_;
}

void BearerCredential::setBearerToken(std::string token) {
  std::unique_lock lock(mutex_);
  token_ = std::move(token);
}

Status BearerCredential::persistBearerToken(std::string_view token) const {
  std::string content(token);
  content += '\n';
  return writePrivateFileAtomicVerified(joinPath(stateDir_, kAuthTokenFileName), content);
}

Status BearerCredential::rotate(std::string token) {
  // A rejected token is refused before any lock is taken or the file is touched.
  if (!validBearerToken(token)) {
    return fail(ErrorKind::kInvalid, std::string(kInvalidReplacementToken));
  }
  {
    std::lock_guard serial(rotateMutex_);
    if (!persistBearerToken(token)) {
      return fail(ErrorKind::kUnavailable, std::string(kReplacementNotPersisted));
    }
    // The swap holds mutex_ exclusively only for the assignment, so readers never wait on the disk
    // write.
    setBearerToken(std::move(token));
  }
  // Rotation is open to signed controllers alone (the /credential route), hence one result text.
  audit_.append("credential_rotate", "bearer", "rotated by approved signing key", true);
  return ok();
}

}  // namespace qv::api
