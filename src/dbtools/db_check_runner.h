// Runs one validated database check. The job runner takes a DBCheckRunner& so
// tests can hold a check open or script its result; SystemDBCheckRunner starts
// the database's own checker with the credential files of one store.
#pragma once

#include <cstddef>
#include <optional>

#include "core/runners.h"
#include "dbtools/db_check.h"
#include "dbtools/db_credentials.h"

namespace qv::dbtools {

class DBCheckRunner {
 public:
  virtual ~DBCheckRunner() = default;
  // Runs until the check ends or `context` ends (its deadline or stop).
  virtual DBCheckResult run(const CommandContext& context, const DBCheckRequest& request,
                            size_t stdoutLimit, size_t stderrLimit) = 0;
};

class SystemDBCheckRunner final : public DBCheckRunner {
 public:
  // Looks for the checker on this host at every run, as installed at that moment.
  explicit SystemDBCheckRunner(const DBCredentialStore& credentials);
  // Looks for the checker only where `search` says.
  SystemDBCheckRunner(const DBCredentialStore& credentials, DBToolSearch search);

  DBCheckResult run(const CommandContext& context, const DBCheckRequest& request,
                    size_t stdoutLimit, size_t stderrLimit) override;

 private:
  const DBCredentialStore& credentials_;
  std::optional<DBToolSearch> search_;
};

}  // namespace qv::dbtools
