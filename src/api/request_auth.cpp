#include "api/request_auth.h"

#include <openssl/crypto.h>

#include <array>
#include <utility>

#include "http/http_answers.h"
#include "api/request_signing.h"

namespace qv::api {
namespace {

constexpr std::array<std::string_view, 4> kSigningHeaders = {kKeyHeader, kTimestampHeader,
                                                             kNonceHeader, kSignHeader};
constexpr std::string_view kBearerPrefix = "Bearer ";

bool bootstrapAuthorized(const HttpRequest& req, const BearerCredential& bearer) {
  std::string token = bearer.currentBearerToken();
  if (token.empty()) return false;  // an empty credential never opens enrolment
  std::string expected(kBearerPrefix);
  expected += token;
  return subtleConstEq(req.header("Authorization").value_or(""), expected);
}

}  // namespace

size_t protectedBodyLimit(std::string_view path) {
  return path == "/dependencies" ? kDependenciesBodyLimit : kProtectedBodyLimit;
}

bool subtleConstEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

HttpRequest& withRequestAuth(HttpRequest& req, bool isSigned, bool readOnly, std::string role,
                             std::string keyID) {
  req.auth = RequestAuth{.isSigned = isSigned, .readOnly = readOnly, .role = std::move(role),
                         .keyID = std::move(keyID)};
  return req;
}

Denial signedAdministratorDenied(const HttpRequest& req) {
  if (!req.auth) return {401, "authenticated request context missing"};
  if (req.auth->isSigned && req.auth->role == kRoleController) return {};
  return {403, "signed administrator required"};
}

Denial mutationDenied(const HttpRequest& req) {
  if (!req.auth) return {401, "authenticated request context missing"};
  if (req.auth->isSigned && req.auth->role == kRoleController) return {};
  return {403, "controller role required"};
}

Middleware authCore(bool mutating, AuthServices services) {
  return [mutating, services](HttpRequest& req, HttpResponse& res, const Handler& next) {
    req.auth.reset();  // only this wrapper sets the caller record
    for (std::string_view name : kSigningHeaders) {
      if (req.headerValues(name).size() > 1) {
        writeError(res, 401, "duplicate request-signing header");
        return;
      }
    }
    if (req.bodyTooLarge || req.body.size() > protectedBodyLimit(req.path)) {
      writeError(res, 413, "request body too large");
      return;
    }
    SigningHeaderValues values{
        .key = req.header(kKeyHeader).value_or(""),
        .timestamp = req.header(kTimestampHeader).value_or(""),
        .nonce = req.header(kNonceHeader).value_or(""),
        .sign = req.header(kSignHeader).value_or(""),
    };
    SignedCheck check =
        services.keys.verifySigned(req.method, req.target, req.body, values, services.clock.now());
    switch (check.outcome) {
      case SignedCheck::Outcome::kUnsigned:
        if (!services.keys.bootstrapAvailable() || req.method != "POST" || req.path != "/keys") {
          writeError(res, 401, "request signing required");
          return;
        }
        if (!bootstrapAuthorized(req, services.bearer)) {
          writeError(res, 401, "unauthorized");
          return;
        }
        withRequestAuth(req, false, false, "", "");
        break;
      case SignedCheck::Outcome::kInvalid:
        writeError(res, 401, "signature: " + check.reason);
        return;
      case SignedCheck::Outcome::kValid: {
        const std::string& role = check.key.role;
        if (!mutating && role == kRoleUpdater) {
          writeError(res, 403, "updater role cannot read monitoring data");
          return;
        }
        if (mutating && role != kRoleController &&
            !(role == kRoleUpdater && req.method == "POST" && req.path == "/action")) {
          writeError(res, 403, "controller role required");
          return;
        }
        withRequestAuth(req, true, role == kRoleObserver, role, check.key.keyID);
        break;
      }
    }
    next(req, res);
  };
}

Middleware auth(AuthServices services) { return authCore(false, services); }
Middleware authMut(AuthServices services) { return authCore(true, services); }

Route protectedRoute(std::string path, Handler handler, RouteAccess access,
                     AuthServices services) {
  size_t limit = protectedBodyLimit(path);
  return Route{.path = std::move(path),
               .handler = std::move(handler),
               .auth = authCore(access == RouteAccess::kChange, services),
               .bodyLimit = limit};
}

}  // namespace qv::api
