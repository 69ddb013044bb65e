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

#include "http/http_types.h"
#include "core/config.h"
#include "base/result.h"

namespace qv::api {

using qv::kAuthTokenFileName;
using qv::validBearerToken;

class BearerCredential {
 public:
  BearerCredential(std::string stateDir, std::string initial);

  std::string currentBearerToken() const;
  void setBearerToken(std::string token);
  // Writes "auth-token" (the token and a line feed).
  Status persistBearerToken(std::string_view token) const;
  // Persists, then replaces; rotations are serialised across both steps so
  // the file and the memory never disagree.
  Status rotate(std::string token);

 private:
  const std::string stateDir_;
  mutable std::shared_mutex mutex_;
  std::mutex rotateMutex_;
  std::string token_;
};

// The /credential route (behind the mutation wrapper).
Handler makeCredentialHandler(BearerCredential& credential);

}  // namespace qv::api
