/*
 * Turns HTTP requests for database credentials and long-running check jobs into calls on a
 * DBCredentialStore and a HelperJobStore, and turns their results into JSON answers that carry a
 * schema field of 1. databaseToolingRoutes wraps each handler in protectedRoute, so authentication
 * runs before the handler does. The /jobs handler then adds its own signed-administrator check.
 * Both handlers dispatch on the request method, decode bodies leniently and map store refusals to
 * HTTP statuses.
 */
#include "dbtools/db_routes.h"

#include "core/text.h"
#include "http/http_answers.h"
#include "json/json.h"

namespace qv::dbtools {
namespace {

// The status a refused job creation is answered with.
int createRefusalStatus(ErrorKind kind) {
  // Any error kind not listed here answers 500, so an unexpected refusal never reads as a client
  // mistake.
  switch (kind) {
    case ErrorKind::kInvalid:
      return 400;
    case ErrorKind::kNotFound:
      return 409;  // the named credential has no file
    case ErrorKind::kRefused:
      return 429;  // another job is active
    case ErrorKind::kUnavailable:
      return 503;
    default:
      return 500;
  }
}

// GET, POST and DELETE of a single job all answer with this same schema-1 envelope in the owner's
// view.
Json jobAnswer(const HelperJob& job) {
  return Json{{"schema", 1}, {"job", helperJobJson(job, JobView::kOwner)}};
}

}  // namespace

void handleDBCredential(DBCredentialStore& credentials, api::HttpRequest& req,
                        api::HttpResponse& res) {
  // GET returns only the credential names; no other field of a stored credential leaves the store.
  if (req.method == "GET") {
    Json names = Json::array();
    for (const auto& n : credentials.list()) names.push_back(n);
    api::writeJSON(res, Json{{"schema", 1}, {"credentials", names}});
    return;
  }
  if (req.method != "POST") {
    api::writeError(res, 405, "method not allowed");
    return;
  }
  // Fields start empty or 0 before decoding. Whether those values are acceptable is left to
  // persist and remove, whose answer decides the status.
  std::string op, name, engine, user, password;
  int64_t port = 0;
  auto body = parseJson(req.body);
  if (!body || !body->is_object()) {
    api::writeError(res, 400, "bad json");
    return;
  }
  ObjectReader r(*body, DecodeMode::kLenient);
  r.field("op", op).field("name", name).field("engine", engine).field("user", user);
  r.field("port", port).field("password", password);
  if (!r.finish()) {
    api::writeError(res, 400, "bad json");
    return;
  }
  // op is compared after trimming and lowercasing, so " Set " selects set and "DELETE" selects
  // delete.
  op = toLowerAscii(trimSpace(op));
  Status done;
  if (op == "set") {
    done = credentials.persist(name, engine, user, port, password);
  } else if (op == "delete") {
    done = credentials.remove(name);
  } else {
    api::writeError(res, 400, "op must be set or delete");
    return;
  }
  // Every store failure answers 400 with the store's own message, whatever its cause.
  if (!done) {
    api::writeError(res, 400, done.error().message);
    return;
  }
  api::writeJSON(res, Json{{"schema", 1}, {"ok", true}, {"name", name}});
}

void handleJobs(HelperJobStore& jobs, api::HttpRequest& req, api::HttpResponse& res) {
  // Every method of /jobs needs a signed administrator. A non-zero status from the check is the
  // refusal to send.
  if (auto denied = api::signedAdministratorDenied(req); denied.status != 0) {
    api::writeError(res, denied.status, denied.message);
    return;
  }
  // While the receipt store has a load error, every method answers 503 before any job is read or
  // created.
  if (jobs.loadError()) {
    api::writeError(res, 503, "durable job receipt store unavailable");
    return;
  }
  // Jobs are scoped by the caller's key ID, so get, list and cancel only ever see jobs created
  // under that same key.
  const std::string& owner = req.auth->keyID;
  auto id = req.queryValue("id");
  if (req.method == "GET") {
    if (!id) {
      Json list = Json::array();
      for (const auto& job : jobs.list(owner)) list.push_back(helperJobJson(job, JobView::kOwner));
      api::writeJSON(res, Json{{"schema", 1}, {"jobs", list}, {"limits", helperJobLimitsJson()}});
      return;
    }
    // A job that belongs to another key answers 404, exactly like one that does not exist.
    auto job = jobs.get(owner, *id);
    if (!job) return api::writeError(res, 404, "job not found");
    api::writeJSON(res, jobAnswer(*job));
    return;
  }
  if (req.method == "POST") {
    auto body = parseJson(req.body);
    if (!body || !body->is_object()) return api::writeError(res, 400, "bad json");
    std::string kind, clientReference;
    // No password is decoded from the body; the check names a stored credential instead.
    DBCheckRequest check;
    ObjectReader r(*body, DecodeMode::kLenient);
    r.field("kind", kind).field("clientReference", clientReference).field("engine", check.engine);
    r.field("user", check.user).field("databases", check.databases).field("port", check.port);
    r.field("credential", check.credential);
    if (!r.finish()) return api::writeError(res, 400, "bad json");
    auto created = jobs.create(owner, clientReference, kind, check);
    if (!created) {
      // The refusal kind becomes 400, 409, 429 or 503, and anything else becomes 500, with the
      // store's message.
      return api::writeError(res, createRefusalStatus(created.error().kind),
                             created.error().message);
    }
    api::writeJSON(res, jobAnswer(*created));
    return;
  }
  if (req.method == "DELETE") {
    // A DELETE without an id cannot name any job, so it answers 404.
    if (!id) return api::writeError(res, 404, "job not found");
    auto cancelled = jobs.cancel(owner, *id);
    if (!cancelled) {
      // Only kNotFound answers 404; any other failure means the stopping state could not be saved.
      if (cancelled.error().is(ErrorKind::kNotFound))
        return api::writeError(res, 404, "job not found");
      return api::writeError(res, 500, "could not persist job cancellation");
    }
    api::writeJSON(res, jobAnswer(*cancelled));
    return;
  }
  api::writeError(res, 405, "method not allowed");
}

std::vector<api::Route> databaseToolingRoutes(DBCredentialStore& credentials, HelperJobStore& jobs,
                                              api::AuthServices services) {
  std::vector<api::Route> routes;
  // The lambdas capture the stores by reference, so both stores must outlive the returned routes.
  routes.push_back(api::protectedRoute(
      "/dbcredential",
      [&credentials](api::HttpRequest& req, api::HttpResponse& res) {
        handleDBCredential(credentials, req, res);
      },
      api::RouteAccess::kChange, services));
  // /jobs is registered with read access. Its POST and DELETE rely on the handler's own
  // signed-administrator check.
  routes.push_back(api::protectedRoute(
      "/jobs",
      [&jobs](api::HttpRequest& req, api::HttpResponse& res) { handleJobs(jobs, req, res); },
      api::RouteAccess::kRead, services));
  return routes;
}

}  // namespace qv::dbtools
