#include "dbtools/db_routes.h"

#include <iostream>

#include "core/state_files.h"
#include "dbtools/db_credentials.h"
#include "dbtools/helper_job_store.h"

namespace qv::dbtools {

void startDatabaseTooling(const std::string& stateDir) {
  setDBCredentialStateDir(stateDir);
  auto store =
      std::make_unique<HelperJobStore>(joinPath(stateDir, kJobsFileName), defaultHelperJobDeps());
  if (auto st = store->load(); !st) {
    std::cerr << "qvwarden: job receipt store unavailable: " << st.error().message << "\n";
  }
  setHelperJobStore(std::move(store));
}

std::vector<api::Route> databaseToolingRoutes(api::AuthServices services) {
  std::vector<api::Route> routes;
  routes.push_back(api::protectedRoute(
      "/dbcredential",
      [](api::HttpRequest& req, api::HttpResponse& res) {
        handleDBCredential(dbCredentialStore(), req, res);
      }, api::RouteAccess::kChange, services));
  routes.push_back(api::protectedRoute(
      "/jobs",
      [](api::HttpRequest& req, api::HttpResponse& res) { handleJobs(helperJobStore(), req, res); }, api::RouteAccess::kRead, services));
  return routes;
}

}  // namespace qv::dbtools
