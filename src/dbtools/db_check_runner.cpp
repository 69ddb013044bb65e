/*
 * Adapts executeDBCheck to DBCheckRunner, holding a reference to a credential store that must
 * outlive the runner and an optional fixed tool search.
 */
#include "dbtools/db_check_runner.h"

namespace qv::dbtools {

SystemDBCheckRunner::SystemDBCheckRunner(const DBCredentialStore& credentials)
    : credentials_(credentials) {}

SystemDBCheckRunner::SystemDBCheckRunner(const DBCredentialStore& credentials, DBToolSearch search)
    : credentials_(credentials), search_(std::move(search)) {}

// Without a fixed search, PATH and /usr/lib/postgresql are read again on every run.
DBCheckResult SystemDBCheckRunner::run(const CommandContext& context, const DBCheckRequest& request,
                                       size_t stdoutLimit, size_t stderrLimit) {
  return executeDBCheck(context, credentials_, request, stdoutLimit, stderrLimit,
                        search_ ? *search_ : DBToolSearch::system());
}

}  // namespace qv::dbtools
