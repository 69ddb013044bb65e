/*
 * Exercises the authentication wrapper that runs before protected handlers. It checks signed
 * requests against the roles of enrolled keys, the bearer credential that only enrols the first
 * key, per-route body limits, handler-level role checks, constant-time comparison, and the /keys
 * and /credential routes as the route table wraps them. The fixture provides a key store in a
 * temporary directory, a bearer credential and a fake clock. sign() adds signing headers with a
 * fresh nonce on each call, and run() passes a capturing handler to authCore, so a refusal shows
 * up as nullopt. Audit records are compared exactly, so enrolAll clears them.
 */
#include "api/request_auth.h"

#include <filesystem>
#include <functional>
#include <tuple>
#include <optional>

#include <gtest/gtest.h>

#include "api/api_routes.h"
#include "api/bearer_credential.h"
#include "api/key_store.h"
#include "api/request_signing.h"
#include "core/text.h"
#include "core/time_text.h"
#include "support/fake_clock.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"

namespace qv::api {
namespace {

using testing::AuditRecord;
using testing::FakeClock;
using testing::readWholeFile;
using testing::RecordingAuditSink;
using testing::TempDir;

// A 41-character bearer credential: a 21-character prefix followed by 20 'z'.
const std::string kToken = std::string("bootstrap-credential-") + std::string(20, 'z');

// Fixed 32-byte seeds give the same key pair, and so the same key ID, on every run.
SigningKey seededKey(char fill) { return *SigningKey::fromSeed(std::string(32, fill)); }

class AuthTest : public ::testing::Test {
 protected:
  FakeClock clock;
  RecordingAuditSink audit;
  TempDir dir;
  // Members are initialised in the order they are declared: keys needs dir, clock and audit, and
  // services needs keys, bearer and clock. Reordering these lines would hand them members that
  // have not been built yet.
  KeyStore keys{dir.file("keys.json"), clock, audit};
  BearerCredential bearer{dir.path(), kToken, audit};
  AuthServices services{keys, bearer, clock};
  SigningKey controller = seededKey(1), observer = seededKey(2), updater = seededKey(3);
  // Counts nonces so that each signed request carries a different one ("nonce-1001", "nonce-1002",
  // ...); a repeated nonce could be refused as a replay.
  int nonce = 0;

  void SetUp() override { ASSERT_TRUE(keys.load()); }
  void enrolAll() {
    ASSERT_TRUE(keys.addRole(base64Encode(controller.publicKey()), "c", "controller"));
    ASSERT_TRUE(keys.addRole(base64Encode(observer.publicKey()), "o", "observer"));
    ASSERT_TRUE(keys.addRole(base64Encode(updater.publicKey()), "u", "updater"));
    // Enrolment records are dropped so that later audit comparisons see only the records produced
    // by the test itself.
    audit.clear();
  }
  // The access route at `path` as the route table installs it: its wrapper around its handler.
  Handler accessRoute(const std::string& path) {
    for (auto& route : accessRoutes(keys, bearer, services)) {
      if (route.path != path) continue;
      // Also checks that the route's body limit matches protectedBodyLimit for the same path.
      EXPECT_EQ(route.bodyLimit, protectedBodyLimit(path));
      // The route is copied into the closure so that its wrapper and handler outlive the loop.
      return [route](HttpRequest& req, HttpResponse& res) { route.auth(req, res, route.handler); };
    }
    ADD_FAILURE() << "no route " << path;
    // A handler that does nothing, so the test goes on after the reported failure.
    return [](HttpRequest&, HttpResponse&) {};
  }
  HttpRequest request(std::string method, std::string target, std::string body = "") {
    HttpRequest req;
    req.method = std::move(method);
    req.target = target;
    // The text before the first "?" becomes the path and the rest becomes the raw query, which is
    // how the target is split for a real request.
    auto c = cut(target, "?");
    req.path = std::string(c.before);
    req.rawQuery = std::string(c.after);
    req.body = std::move(body);
    return req;
  }
  void sign(HttpRequest& req, const SigningKey& key) {
    // The signature covers the method, the full target with its query, the body, the fake clock's
    // current second and the nonce.
    auto h = signRequest(key, req.method, req.target, req.body, unixSeconds(clock.now()),
                         "nonce-" + std::to_string(1000 + ++nonce));
    // The header names are written in three different cases, so header lookup has to ignore case
    // for these requests to pass.
    req.headers.push_back({"X-Qv-Key", h->keyID});
    req.headers.push_back({"x-qv-timestamp", h->timestamp});
    req.headers.push_back({"X-QV-NONCE", h->nonce});
    req.headers.push_back({"X-Qv-Sign", h->signature});
  }
  // Runs the wrapper; the caller record the handler saw, or nullopt when refused.
  std::optional<RequestAuth> run(bool mutating, HttpRequest& req, HttpResponse& res) {
    std::optional<RequestAuth> seen;
    authCore(mutating, services)(req, res, [&](HttpRequest& q, HttpResponse&) {
      seen = q.auth.value_or(RequestAuth{.isSigned = false, .readOnly = false, .role = "<none>", .keyID = ""});
    });
    return seen;
  }
};

// Controllers pass both checks. Observers read and are marked read-only. Updaters cannot read
// monitoring data, and the only mutation they may make is POST /action.
TEST_F(AuthTest, RoleTable) {
  enrolAll();
  struct Case {
    const char* name;
    const SigningKey* key;
    bool mutating;
    const char* method;
    const char* path;
    int wantStatus;  // 0: passes
    const char* wantMessage;
  };
  const Case cases[] = {
      {"controller reads", &controller, false, "GET", "/metrics", 0, ""},
      {"controller mutates", &controller, true, "POST", "/caps", 0, ""},
      {"observer reads", &observer, false, "GET", "/metrics", 0, ""},
      {"observer GET of a mutation route", &observer, true, "GET", "/caps", 403,
       "controller role required"},
      {"updater reads", &updater, false, "GET", "/events", 403,
       "updater role cannot read monitoring data"},
      {"updater POST /action", &updater, true, "POST", "/action", 0, ""},
      {"updater GET /action", &updater, true, "GET", "/action", 403, "controller role required"},
      {"updater POST /caps", &updater, true, "POST", "/caps", 403, "controller role required"},
  };
  for (const auto& c : cases) {
    HttpRequest req = request(c.method, c.path);
    sign(req, *c.key);
    HttpResponse res;
    auto seen = run(c.mutating, req, res);
    if (c.wantStatus == 0) {
      ASSERT_TRUE(seen) << c.name << ": " << res.body;
      EXPECT_TRUE(seen->isSigned) << c.name;
      EXPECT_EQ(seen->keyID, c.key->keyID()) << c.name;
      // Only the observer is marked read-only.
      EXPECT_EQ(seen->readOnly, c.key == &observer) << c.name;
    } else {
      EXPECT_FALSE(seen) << c.name;
      EXPECT_EQ(res.status, c.wantStatus) << c.name;
      EXPECT_EQ(res.body, std::string(c.wantMessage) + "\n") << c.name;
    }
  }
}

// Each case gets a new store in its own directory, and the wrapper always runs as mutating on GET
// /metrics unless the case changes the request. The bearer passes only with the exact "Bearer "
// casing, the full token and POST /keys, and only while no key is enrolled. A body that is too
// large is refused with 413.
TEST_F(AuthTest, RefusalsBeforeTheHandler) {
  struct Case {
    const char* name;
    bool enrolled;
    std::function<void(HttpRequest&)> shape;
    int wantStatus;
    std::string wantMessage;  // "" passes as the bearer caller
  };
  auto bootstrap = [](HttpRequest& r) {
    r.method = "POST";
    r.target = r.path = "/keys";
  };
  const Case cases[] = {
      {"unsigned GET", false, [](HttpRequest&) {}, 401, "request signing required"},
      {"only a signature header", false,
       [](HttpRequest& r) { r.headers.push_back({"X-Qv-Sign", "x"}); }, 401,
       "signature: incomplete signing headers"},
      {"two nonces, one empty", false,
       [](HttpRequest& r) {
         // The two nonce headers differ only in case, so they count as duplicates even though one
         // of them is empty.
         r.headers.push_back({"X-Qv-Nonce", ""});
         r.headers.push_back({"x-qv-nonce", "abcdefgh"});
       },
       401, "duplicate request-signing header"},
      {"oversized unsigned body", false,
       [](HttpRequest& r) { r.bodyTooLarge = true; }, 413, "request body too large"},
      {"65,537 bytes to /dependencies", false,
       [](HttpRequest& r) {
         r.path = r.target = "/dependencies";
         // One byte over the 65,536 that BodyLimitsPerRoute shows /dependencies accepting.
         r.body.assign(65537, 'x');
       },
       413, "request body too large"},
      {"bootstrap with the credential", false,
       [&](HttpRequest& r) {
         bootstrap(r);
         r.headers.push_back({"Authorization", "Bearer " + kToken});
       },
       0, ""},
      {"bootstrap with another case of Bearer", false,
       [&](HttpRequest& r) {
         bootstrap(r);
         r.headers.push_back({"Authorization", "bearer " + kToken});
       },
       401, "unauthorized"},
      {"bootstrap without Authorization", false, bootstrap, 401, "unauthorized"},
      {"bootstrap with a prefix of the credential", false,
       [&](HttpRequest& r) {
         bootstrap(r);
         r.headers.push_back({"Authorization", "Bearer " + kToken.substr(1)});
       },
       401, "unauthorized"},
      {"bootstrap once a key exists", true,
       [&](HttpRequest& r) {
         bootstrap(r);
         r.headers.push_back({"Authorization", "Bearer " + kToken});
       },
       401, "request signing required"},
      {"bearer on another path", false,
       [&](HttpRequest& r) { r.headers.push_back({"Authorization", "Bearer " + kToken}); }, 401,
       "request signing required"},
  };
  for (const auto& c : cases) {
    TempDir d;
    KeyStore store(d.file("keys.json"), clock, audit);
    ASSERT_TRUE(store.load());
    if (c.enrolled) {
      // Enrolled with an empty role; the store still holds a key, which closes bootstrap.
      ASSERT_TRUE(store.addRole(base64Encode(controller.publicKey()), "c", ""));
    }
    AuthServices s{store, bearer, clock};
    HttpRequest req = request("GET", "/metrics");
    c.shape(req);
    HttpResponse res;
    std::optional<RequestAuth> seen;
    authCore(true, s)(req, res, [&](HttpRequest& q, HttpResponse&) { seen = q.auth; });
    if (c.wantStatus == 0) {
      ASSERT_TRUE(seen) << c.name << ": " << res.body;
      // A bearer caller is recorded as unsigned with an empty role.
      EXPECT_FALSE(seen->isSigned) << c.name;
      EXPECT_EQ(seen->role, "") << c.name;
    } else {
      EXPECT_FALSE(seen) << c.name;
      EXPECT_EQ(res.status, c.wantStatus) << c.name;
      EXPECT_EQ(res.body, c.wantMessage + "\n") << c.name;
    }
  }
}

TEST_F(AuthTest, BodyLimitsPerRoute) {
  enrolAll();
  // 65,536 bytes is exactly the /dependencies limit and still passes; /watchdog has a limit of 8
  // MiB (8 × 1024 × 1024 = 8,388,608).
  for (auto [path, size, passes] : {std::tuple{"/dependencies", size_t{65536}, true},
                                    std::tuple{"/watchdog", size_t{65537}, true}}) {
    HttpRequest req = request("POST", path, std::string(size, 'b'));
    sign(req, controller);
    HttpResponse res;
    // /dependencies runs through the wrapper as a read and /watchdog as a mutation.
    EXPECT_EQ(run(path != std::string("/dependencies"), req, res).has_value(), passes) << path;
  }
  EXPECT_EQ(protectedBodyLimit("/watchdog"), 8'388'608u);
}

// Both checks act on the caller record already stored on the request: no record gives 401, and any
// caller other than a signed controller gives 403, bearer callers included.
TEST_F(AuthTest, HandlerChecks) {
  enrolAll();
  struct Case {
    const char* name;
    std::optional<RequestAuth> auth;
    int adminStatus;
    int mutationStatus;
  };
  const Case cases[] = {
      {"no caller record", std::nullopt, 401, 401},
      {"signed controller", RequestAuth{true, false, "controller", "k"}, 0, 0},
      {"signed observer", RequestAuth{true, true, "observer", "k"}, 403, 403},
      {"bearer caller", RequestAuth{false, false, "", ""}, 403, 403},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.auth = c.auth;
    EXPECT_EQ(signedAdministratorDenied(req).status, c.adminStatus) << c.name;
    EXPECT_EQ(mutationDenied(req).status, c.mutationStatus) << c.name;
  }
  HttpRequest observerReq;
  observerReq.auth = RequestAuth{true, true, "observer", "k"};
  EXPECT_EQ(signedAdministratorDenied(observerReq).message, "signed administrator required");
  EXPECT_EQ(mutationDenied(observerReq).message, "controller role required");
  EXPECT_EQ(signedAdministratorDenied(HttpRequest{}).message, "authenticated request context missing");
}

TEST(SubtleConstEqTest, ComparesWholeTexts) {
  EXPECT_TRUE(subtleConstEq("", ""));
  EXPECT_TRUE(subtleConstEq("abc", "abc"));
  EXPECT_FALSE(subtleConstEq("abc", "abd"));
  EXPECT_FALSE(subtleConstEq("abc", "abcd"));
  // The strings are built with an explicit length so the NUL and the bytes after it are compared;
  // the C-string constructor would stop at the NUL.
  EXPECT_FALSE(subtleConstEq(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// All cases share one store, in order. The "first controller" case enrols a key, which is why
// "second bootstrap" is then refused as unsigned. The signed and delete cases depend on the
// observer enrolled earlier.
TEST_F(AuthTest, KeysRouteThroughTheWrapper) {
  Handler keysRoute = accessRoute("/keys");
  auto bootstrapPost = [&](std::string body) {
    HttpRequest req = request("POST", "/keys", std::move(body));
    req.headers.push_back({"Authorization", "Bearer " + kToken});
    HttpResponse res;
    keysRoute(req, res);
    return res;
  };
  std::string ctrl = base64Encode(controller.publicKey());
  std::string obs = base64Encode(observer.publicKey());
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  const Case bootstrapCases[] = {
      {"not json", "{", 400, "bad json\n"},
      {"observer by bearer", "{\"publicKeyBase64\":\"" + ctrl + "\",\"label\":\"a\",\"role\":\"observer\"}",
       400, "bootstrap may enroll only the first controller key\n"},
      {"read-only by bearer", "{\"publicKeyBase64\":\"" + ctrl + "\",\"label\":\"a\",\"readOnly\":true}",
       400, "bootstrap may enroll only the first controller key\n"},
      {"bad label", "{\"publicKeyBase64\":\"" + ctrl + "\",\"label\":\" \"}", 400,
       "invalid key label\n"},
      {"first controller", "{\"publicKeyBase64\":\"" + ctrl + "\",\"label\":\"ops\"}", 200,
       "{\"schema\":1,\"keyID\":\"" + controller.keyID() + "\"}\n"},
      {"second bootstrap", "{\"publicKeyBase64\":\"" + obs + "\",\"label\":\"x\"}", 401,
       "request signing required\n"},
  };
  for (const auto& c : bootstrapCases) {
    HttpResponse res = bootstrapPost(c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }

  auto signedCall = [&](std::string method, std::string target, std::string body) {
    HttpRequest req = request(std::move(method), std::move(target), std::move(body));
    sign(req, controller);
    HttpResponse res;
    keysRoute(req, res);
    return res;
  };
  const Case signedCases[] = {
      {"read-only without role is an observer",
       "{\"publicKeyBase64\":\"" + obs + "\",\"label\":\"w\",\"readOnly\":true}", 200,
       "{\"schema\":1,\"keyID\":\"" + observer.keyID() + "\"}\n"},
      {"unknown role", "{\"publicKeyBase64\":\"" + obs + "\",\"label\":\"w\",\"role\":\"root\"}", 400,
       "role must be controller, observer, or updater\n"},
      {"demoting the last controller", "{\"publicKeyBase64\":\"" + ctrl + "\",\"label\":\"ops\",\"role\":\"updater\"}",
       409, std::string(kLastControllerDemote) + "\n"},
  };
  for (const auto& c : signedCases) {
    HttpResponse res = signedCall("POST", "/keys", c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  // Exactly one observer remains, so the refused demotion and unknown role changed nothing.
  EXPECT_EQ(keys.roleCounts().at("observer"), 1u);

  const Case deleteCases[] = {
      {"bad id", "/keys?id=XYZ", 400, "invalid key id\n"},
      {"unknown id", "/keys?id=" + std::string(32, 'a'), 404, "approved key not found\n"},
      {"last controller", "/keys?id=" + controller.keyID(), 409,
       std::string(kLastControllerRevoke) + "\n"},
      {"observer", "/keys?id=" + observer.keyID(), 200, "{\"schema\":1,\"ok\":true}\n"},
  };
  for (const auto& c : deleteCases) {
    HttpResponse res = signedCall("DELETE", c.body, "");
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  EXPECT_EQ(signedCall("PUT", "/keys", "").status, 405);
  HttpResponse list = signedCall("GET", "/keys", "");
  auto listed = parseJson(list.body);
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["keys"].size(), 1u);
  EXPECT_EQ((*listed)["keys"][0]["keyID"], controller.keyID());

  // One record per success: the bootstrap, the observer and the revocation.
  const std::vector<AuditRecord> audited = {
      {"key_enroll", controller.keyID(), "ops", true},
      {"key_enroll", observer.keyID(), "w", true},
      {"key_revoke", observer.keyID(), "", true},
  };
  EXPECT_EQ(audit.records(), audited);
}

TEST_F(AuthTest, CredentialRotation) {
  enrolAll();
  Handler route = accessRoute("/credential");
  auto call = [&](const SigningKey& key, std::string method, std::string body) {
    HttpRequest req = request(std::move(method), "/credential", std::move(body));
    sign(req, key);
    HttpResponse res;
    route(req, res);
    return res;
  };
  const std::string good32(32, 'Q');
  struct Case {
    const char* name;
    const SigningKey* key;
    std::string method;
    std::string token;
    int status;
    std::string message;
  };
  // Only a controller's POST is accepted. A token of 31 or 257 characters, one with a space or a
  // non-ASCII byte, or a token that is not a string is refused, and in each case the credential
  // stays the same.
  const Case cases[] = {
      {"GET", &controller, "GET", good32, 405, "POST only"},
      {"observer", &observer, "POST", good32, 403, "controller role required"},
      {"31 characters", &controller, "POST", std::string(31, 'Q'), 400, "invalid replacement token"},
      {"257 characters", &controller, "POST", std::string(257, 'Q'), 400, "invalid replacement token"},
      {"with a space", &controller, "POST", std::string(31, 'Q') + " ", 400, "invalid replacement token"},
      {"non-ASCII", &controller, "POST", std::string(30, 'Q') + "\xC3\xA9", 400,
       "invalid replacement token"},
      {"token not a string", &controller, "POST", "", 400, "invalid replacement token"},
  };
  for (const auto& c : cases) {
    // An empty token in the table stands for sending the number 7 as the token.
    Json body = c.token.empty() ? Json{{"token", 7}} : Json{{"token", c.token}};
    HttpResponse res = call(*c.key, c.method, encodeJson(body));
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.message + "\n") << c.name;
    EXPECT_EQ(bearer.currentBearerToken(), kToken) << c.name;
  }
  EXPECT_TRUE(audit.records().empty()) << "refusals are not audited";
  // The token file is created only once a rotation succeeds.
  EXPECT_FALSE(std::filesystem::exists(dir.file("auth-token")));
  HttpResponse res = call(controller, "POST", encodeJson(Json{{"token", good32}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"schema\":1,\"ok\":true}\n");
  EXPECT_EQ(bearer.currentBearerToken(), good32);
  // The file holds the new token followed by a newline.
  EXPECT_EQ(readWholeFile(dir.file("auth-token")), good32 + "\n");
  const std::vector<AuditRecord> audited = {
      {"credential_rotate", "bearer", "rotated by approved signing key", true}};
  EXPECT_EQ(audit.records(), audited);

  // A token that cannot be stored is refused as a server failure; the old one stays.
  std::filesystem::remove(dir.file("auth-token"));
  // A non-empty directory now sits where the token file belongs, so writing the token fails. The
  // result is a 500, the in-memory token is unchanged and no audit record is added.
  std::filesystem::create_directories(dir.file("auth-token/occupied"));
  HttpResponse unstored =
      call(controller, "POST", encodeJson(Json{{"token", std::string(40, 'R')}}));
  EXPECT_EQ(unstored.status, 500);
  EXPECT_EQ(unstored.body, "could not persist replacement token\n");
  EXPECT_EQ(bearer.currentBearerToken(), good32);
  EXPECT_EQ(audit.records().size(), 1u);
}

}  // namespace
}  // namespace qv::api
