// Authentication of every protected route: one wrapper in two flavours
// (`auth` for reads, `authMut` for changes) that bounds the body, verifies
// the request signature, admits the bearer credential only for the first key
// enrolment, applies the role table and attaches the caller record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/bearer_credential.h"
#include "http/http_types.h"
#include "api/key_store.h"
#include "core/clock.h"

namespace qv::api {

inline constexpr size_t kProtectedBodyLimit = 8'388'608;
inline constexpr size_t kDependenciesBodyLimit = 65'536;

// The body limit of a protected route.
size_t protectedBodyLimit(std::string_view path);

struct AuthServices {
  KeyStore& keys;
  BearerCredential& bearer;
  Clock& clock;
};

Middleware authCore(bool mutating, AuthServices services);
// The part of the wrapper that needs no body, with the same refusals: the
// signing headers' forms, the key approved, the timestamp in its window,
// the bearer enrolment's credential, the body limit. Protected routes run it
// before their body is read.
HeadCheck authHeadCheck(AuthServices services);
Middleware auth(AuthServices services);
Middleware authMut(AuthServices services);

// Whether a protected route only reads (signed controllers and observers) or
// changes something (the mutation wrapper).
enum class RouteAccess { kRead, kChange };

// A protected route: its wrapper and its body limit.
Route protectedRoute(std::string path, Handler handler, RouteAccess access, AuthServices services);

HttpRequest& withRequestAuth(HttpRequest& req, bool isSigned, bool readOnly, std::string role,
                             std::string keyID);

struct Denial {
  int status = 0;  // 0: allowed
  std::string message;
};
Denial signedAdministratorDenied(const HttpRequest& req);
Denial mutationDenied(const HttpRequest& req);

// Constant time for equal lengths; false at once when the lengths differ.
bool subtleConstEq(std::string_view a, std::string_view b);

}  // namespace qv::api
