// The database-tooling routes: "/dbcredential" (changes, controller only) and
// "/jobs" (signed controllers, checked by the handler for every method). The
// only code of this folder that knows requests, statuses and answer texts.
#pragma once

#include <vector>

#include "api/request_auth.h"
#include "dbtools/db_credentials.h"
#include "dbtools/job_store.h"
#include "http/http_types.h"

namespace qv::dbtools {

std::vector<api::Route> databaseToolingRoutes(DBCredentialStore& credentials, HelperJobStore& jobs,
                                              api::AuthServices services);

// The handlers behind the authentication wrapper.
void handleDBCredential(DBCredentialStore& credentials, api::HttpRequest& req,
                        api::HttpResponse& res);
void handleJobs(HelperJobStore& jobs, api::HttpRequest& req, api::HttpResponse& res);

}  // namespace qv::dbtools
