#include "api/bearer_credential.h"

#include <algorithm>
#include <utility>

#include "http/http_answers.h"
#include "api/request_auth.h"
#include "core/audit_trail.h"
#include "core/state_files.h"

namespace qv::api {

BearerCredential::BearerCredential(std::string stateDir, std::string initial)
    : stateDir_(std::move(stateDir)), token_(std::move(initial)) {}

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
  std::lock_guard serial(rotateMutex_);
  if (auto st = persistBearerToken(token); !st) return st;
  setBearerToken(std::move(token));
  return ok();
}

Handler makeCredentialHandler(BearerCredential& credential) {
  return [&credential](HttpRequest& req, HttpResponse& res) {
    if (req.method != "POST") {
      writeError(res, 405, "POST only");
      return;
    }
    if (auto denied = signedAdministratorDenied(req); denied.status != 0) {
      writeError(res, denied.status, denied.message);
      return;
    }
    auto body = parseJson(req.body);
    std::string token;
    bool decoded = false;
    if (body && body->is_object()) {
      ObjectReader r(*body, DecodeMode::kLenient);
      r.field("token", token);
      decoded = static_cast<bool>(r.finish());
    }
    if (!decoded || !validBearerToken(token)) {
      writeError(res, 400, "invalid replacement token");
      return;
    }
    if (!credential.rotate(std::move(token))) {
      writeError(res, 500, "could not persist replacement token");
      return;
    }
    auditAppend("credential_rotate", "bearer", "rotated by approved signing key", true);
    writeJSON(res, Json{{"schema", 1}, {"ok", true}});
  };
}

}  // namespace qv::api
