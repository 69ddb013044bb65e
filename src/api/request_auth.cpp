/*
 * Two stages share the same refusals. authHeadCheck runs before the body is read and tests the
 * framing and the signing headers alone. authCore runs with the body, verifies the full signature,
 * applies the role table and attaches RequestAuth before calling the handler. framingRefusal comes
 * first in both, then signingRefusal on the key store's result, and protectedRoute pairs both with
 * the path's body limit.
 */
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

// The whole "Bearer <token>" text is compared, so a missing Authorization header or a different
// scheme fails; differing lengths fail at once.
bool bootstrapAuthorized(const HttpRequest& req, const BearerCredential& bearer) {
  std::string token = bearer.currentBearerToken();
  if (token.empty()) return false;  // an empty credential never opens enrolment
  std::string expected(kBearerPrefix);
  expected += token;
  return subtleConstEq(req.header("Authorization").value_or(""), expected);
}

// Only the first value of each header is taken; repeats are refused separately by framingRefusal.
SigningHeaderValues signingHeaders(const HttpRequest& req) {
  return SigningHeaderValues{
      .key = req.header(kKeyHeader).value_or(""),
      .timestamp = req.header(kTimestampHeader).value_or(""),
      .nonce = req.header(kNonceHeader).value_or(""),
      .sign = req.header(kSignHeader).value_or(""),
  };
}

// The wrapper's first refusals: a repeated signing header, a body past the limit.
Denial framingRefusal(const HttpRequest& req) {
  for (std::string_view name : kSigningHeaders) {
    // Checked before any signature work, so a request with two nonce headers never reaches the key
    // store.
    if (req.headerValues(name).size() > 1) return {401, "duplicate request-signing header"};
  }
  // Either the flag set on the request or the body's own size gives 413, e.g. 70,000 bytes to
  // "/dependencies" against its 65,536.
  if (req.bodyTooLarge || req.body.size() > protectedBodyLimit(req.path)) {
    return {413, "request body too large"};
  }
  return {};
}

// Its refusals from the signing check: of the headers alone before the body
// is read, of the whole signature after.
Denial signingRefusal(const HttpRequest& req, const AuthServices& services, const SignedCheck& check) {
  switch (check.outcome) {
    case SignedCheck::Outcome::kUnsigned:
      // An unsigned request passes only as the bootstrap enrolment, POST /keys while the store
      // allows it; every other unsigned request gets the same text as kBootstrapClosed.
      if (!services.keys.bootstrapAvailable() || req.method != "POST" || req.path != "/keys") {
        return {401, "request signing required"};
      }
      if (!bootstrapAuthorized(req, services.bearer)) return {401, "unauthorized"};
      return {};
    case SignedCheck::Outcome::kInvalid:
      // The store's reason is passed on after a fixed prefix.
      return {401, "signature: " + check.reason};
    case SignedCheck::Outcome::kValid:
      return {};
  }
  return {};
}

}  // namespace

size_t protectedBodyLimit(std::string_view path) {
  return path == "/dependencies" ? kDependenciesBodyLimit : kProtectedBodyLimit;
}

bool subtleConstEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty strings are equal without a call to CRYPTO_memcmp.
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
  // Only a signed controller passes; an unsigned bootstrap caller has isSigned false and gets 403.
  if (req.auth->isSigned && req.auth->role == kRoleController) return {};
  return {403, "signed administrator required"};
}

Denial mutationDenied(const HttpRequest& req) {
  if (!req.auth) return {401, "authenticated request context missing"};
  if (req.auth->isSigned && req.auth->role == kRoleController) return {};
  return {403, "controller role required"};
}

HeadCheck authHeadCheck(AuthServices services) {
  // true lets the request go on to its body; false means the refusal is already written.
  return [services](HttpRequest& req, HttpResponse& res) {
    Denial denied = framingRefusal(req);
    if (denied.status == 0) {
      denied = signingRefusal(req, services,
                              services.keys.checkSigningHeaders(signingHeaders(req), services.clock.now()));
    }
    if (denied.status == 0) return true;
    writeError(res, denied.status, denied.message);
    return false;
  };
}

Middleware authCore(bool mutating, AuthServices services) {
  return [mutating, services](HttpRequest& req, HttpResponse& res, const Handler& next) {
    // Cleared first, so no record set before this wrapper reaches the handler, even on refusal.
    req.auth.reset();  // only this wrapper sets the caller record
    Denial denied = framingRefusal(req);
    SignedCheck check;
    if (denied.status == 0) {
      check = services.keys.verifySigned(req.method, req.target, req.body, signingHeaders(req),
                                         services.clock.now());
      denied = signingRefusal(req, services, check);
    }
    if (denied.status != 0) {
      writeError(res, denied.status, denied.message);
      return;
    }
    switch (check.outcome) {
      case SignedCheck::Outcome::kUnsigned:
        // The bootstrap caller: unsigned, not read-only, no role or key id.
        withRequestAuth(req, false, false, "", "");
        break;
      case SignedCheck::Outcome::kInvalid:
        // Not reached: signingRefusal turns every kInvalid into a 401.
        return;  // refused above
      case SignedCheck::Outcome::kValid: {
        const std::string& role = check.key.role;
        // Role table: updaters never read; changes need a controller, except an updater's POST
        // /action; observers pass read routes marked readOnly.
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
  // Computed before path is moved into the Route below.
  size_t limit = protectedBodyLimit(path);
  return Route{.path = std::move(path),
               .handler = std::move(handler),
               .auth = authCore(access == RouteAccess::kChange, services),
               .bodyLimit = limit,
               .headCheck = authHeadCheck(services)};
}

}  // namespace qv::api
