/*
 * Builds the server layer's own routes: a public health handler, plus key and credential handlers
 * wrapped by protectedRoute with change access. Each handler checks the method first, decodes its
 * JSON body leniently and maps store or credential errors onto HTTP statuses through the two
 * refusal helpers. Successes are answered with a JSON object whose schema is 1.
 */
#include "api/api_routes.h"

#include <utility>

#include "core/build_info.h"
#include "http/http_answers.h"
#include "platform/system_info.h"

namespace qv::api {
namespace {

Handler healthHandler(HealthInfo info) {
  // info is captured by value, so the handler keeps its own copy for as long as the route exists.
  return [info = std::move(info)](HttpRequest& req, HttpResponse& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.setHeader("Allow", "GET, HEAD");
      writeError(res, 405, "method not allowed");
      return;
    }
    // Built from a map: keys in sorted order.
    Json body = Json::object();
    body["arch"] = std::string(platform::archName());
    body["name"] = info.name;
    body["ok"] = true;
    body["os"] = info.os;
    body["schema"] = 1;
    body["version"] = std::string(kAgentVersion);
    writeJSON(res, body);
  };
}

// An enrolment refused by the store: a demotion of the last controller is a
// conflict, a bootstrap after the first key needs signing, the rest is the
// request's fault.
int enrolmentRefusalStatus(const Error& error) {
  switch (error.kind) {
    case ErrorKind::kRefused:
      return 409;
    case ErrorKind::kClosed:
      return 401;
    default:
      return 400;
  }
}

// A revocation refused by the store: a bad id is the request's fault, an
// unknown one is not found, anything else (the last controller, a store
// that cannot change) a conflict.
int revocationRefusalStatus(const Error& error) {
  switch (error.kind) {
    case ErrorKind::kInvalid:
      return 400;
    case ErrorKind::kNotFound:
      return 404;
    default:
      return 409;
  }
}

// Keys are listed in the order the store returns them, each serialized by its own toJson.
void listKeys(KeyStore& store, HttpResponse& res) {
  Json keys = Json::array();
  for (const ApprovedKey& key : store.list()) keys.push_back(key.toJson());
  writeJSON(res, Json{{"schema", 1}, {"keys", std::move(keys)}});
}

void enrolKey(KeyStore& store, const HttpRequest& req, HttpResponse& res) {
  auto body = parseJson(req.body);
  // These defaults stand for any field the reader leaves unset.
  std::string publicKey, label, role;
  bool readOnly = false;
  if (!body || !body->is_object()) {
    writeError(res, 400, "bad json");
    return;
  }
  ObjectReader r(*body, DecodeMode::kLenient);
  r.field("publicKeyBase64", publicKey)
      .field("label", label)
      .field("readOnly", readOnly)
      .field("role", role);
  if (!r.finish()) {
    writeError(res, 400, "bad json");
    return;
  }
  // A request that is authenticated but not signed takes the bootstrap path, which may only add
  // the first controller; a refusal from addFirstController is mapped by enrolmentRefusalStatus.
  const bool bootstrap = !req.auth->isSigned;
  if (bootstrap) {
    // Bootstrap accepts no readOnly flag and no role other than controller; an empty role becomes
    // controller.
    if (readOnly || (!role.empty() && role != kRoleController)) {
      writeError(res, 400, "bootstrap may enroll only the first controller key");
      return;
    }
    role = std::string(kRoleController);
  } else if (role.empty()) {
    role = std::string(readOnly ? kRoleObserver : kRoleController);
  } else if (!knownKeyRole(role)) {
    writeError(res, 400, "role must be controller, observer, or updater");
    return;
  }
  auto added = bootstrap ? store.addFirstController(publicKey, label)
                         : store.addRole(publicKey, label, role);
  if (!added) {
    writeError(res, enrolmentRefusalStatus(added.error()), added.error().message);
    return;
  }
  writeJSON(res, Json{{"schema", 1}, {"keyID", added->keyID}});
}

void revokeKey(KeyStore& store, const HttpRequest& req, HttpResponse& res) {
  // A missing id query becomes an empty string and is left for the store to refuse; the status
  // then comes from revocationRefusalStatus.
  if (auto st = store.remove(req.queryValue("id").value_or("")); !st) {
    writeError(res, revocationRefusalStatus(st.error()), st.error().message);
    return;
  }
  writeJSON(res, Json{{"schema", 1}, {"ok", true}});
}

Handler keysHandler(KeyStore& store) {
  return [&store](HttpRequest& req, HttpResponse& res) {
    // The handler relies on the protected-route wrapper having set req.auth; without it nothing is
    // read or changed.
    if (!req.auth) {
      writeError(res, 401, "authenticated request context missing");
      return;
    }
    if (req.method == "GET") {
      listKeys(store, res);
    } else if (req.method == "POST") {
      enrolKey(store, req, res);
    } else if (req.method == "DELETE") {
      revokeKey(store, req, res);
    } else {
      writeError(res, 405, "method not allowed");
    }
  };
}

Handler credentialHandler(BearerCredential& credential) {
  return [&credential](HttpRequest& req, HttpResponse& res) {
    if (req.method != "POST") {
      writeError(res, 405, "POST only");
      return;
    }
    // Beyond the route's change access, rotation requires a signed administrator; a non-zero
    // status from the check is passed to the client unchanged.
    if (auto denied = signedAdministratorDenied(req); denied.status != 0) {
      writeError(res, denied.status, denied.message);
      return;
    }
    auto body = parseJson(req.body);
    std::string token;
    bool decoded = false;
    // A body that is not a JSON object, or whose token fails to decode, gets the same answer as a
    // token the credential rejects.
    if (body && body->is_object()) {
      ObjectReader r(*body, DecodeMode::kLenient);
      r.field("token", token);
      decoded = static_cast<bool>(r.finish());
    }
    if (!decoded) {
      writeError(res, 400, kInvalidReplacementToken);
      return;
    }
    // Only kInvalid is the caller's fault (400); any other rotation failure means the new token
    // was not stored, and the answer is 500.
    if (auto st = credential.rotate(std::move(token)); !st) {
      if (st.error().kind == ErrorKind::kInvalid) {
        writeError(res, 400, kInvalidReplacementToken);
      } else {
        writeError(res, 500, kReplacementNotPersisted);
      }
      return;
    }
    writeJSON(res, Json{{"schema", 1}, {"ok", true}});
  };
}

}  // namespace

Route healthRoute(HealthInfo info) {
  // An empty auth requirement leaves this route reachable without a key or token.
  return Route{.path = "/health",
               .handler = healthHandler(std::move(info)),
               .auth = {},
               .bodyLimit = kDefaultBodyLimit};
}

std::vector<Route> accessRoutes(KeyStore& keys, BearerCredential& bearer, AuthServices services) {
  std::vector<Route> routes;
  // Both routes require change access, so even listing keys goes through the change wrapper.
  routes.push_back(protectedRoute("/keys", keysHandler(keys), RouteAccess::kChange, services));
  routes.push_back(
      protectedRoute("/credential", credentialHandler(bearer), RouteAccess::kChange, services));
  return routes;
}

}  // namespace qv::api
