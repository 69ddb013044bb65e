// "/audit": the security audit report as plain text, for signed controllers only.
#pragma once

#include <vector>

#include "api/request_auth.h"
#include "diagnostics/audit_report.h"
#include "http/http_types.h"
#include "platform/command_runner.h"

namespace qv::diagnostics {

// Behind the read wrapper; anything but a signed controller gets the
// administrator refusal. `runner` must outlive the server.
std::vector<api::Route> auditRoutes(CommandRunner& runner, AuditSettings settings,
                                    api::AuthServices services);

}  // namespace qv::diagnostics
