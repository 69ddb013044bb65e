// Database integrity checks: the parameters of a check job are validated before
// the job is accepted, and when it runs the database's own checker
// ("mysqlcheck" in check mode, "pg_amcheck") is started with one fixed argument
// vector, a reduced environment and capped output. Passwords never travel with
// a check; it uses local default authentication or a named credential file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/runners.h"
#include "dbtools/db_credentials.h"

namespace qv::dbtools {

struct DBCheckRequest {
  std::string engine;
  std::string user;
  std::string databases;
  int64_t port = 0;
  std::string password;
  std::string credential;
};

// Credential files are looked up in `credentials`. Errors: kInvalid for bad
// parameters, kNotFound when the named credential has no file for the engine.
Status validateDBCheckRequest(const DBCredentialStore& credentials, const DBCheckRequest& request);

// Database names split at commas and white space, empty pieces dropped.
std::vector<std::string> splitDatabaseNames(std::string_view databases);
bool validMySQLDatabaseName(std::string_view name);
bool validPostgresDatabaseName(std::string_view name);

// Where tools are looked for: the search path first, then fixed directories.
struct DBToolSearch {
  std::string searchPath;         // a PATH value
  std::vector<std::string> dirs;  // tried in order after the search path
  // The fixed directories, with every "/usr/lib/postgresql/<version>/bin"
  // present on this host, newest version first.
  static DBToolSearch system();
};

// The first executable regular file found for any of `names`; empty when none.
std::string findDBTool(const std::vector<std::string>& names,
                       const DBToolSearch& search = DBToolSearch::system());

// The reduced command environment plus the extra entries ("NAME=value").
std::vector<std::string> databaseCheckEnvironment(const std::vector<std::string>& environment,
                                                  const std::vector<std::string>& extra);

// True for a trusted, genuine MySQL-family "mysqlcheck". On Linux MariaDB's
// client tools are the distribution's MySQL tools and pass (`acceptMariaDB`).
bool validMySQLToolIdentity(const CommandContext& context, const std::string& path,
                            std::string_view tool, bool acceptMariaDB = true);

// The program's arguments and the environment additions of a validated request.
struct DBCheckCommandLine {
  std::vector<std::string> args;
  std::vector<std::string> extraEnvironment;
};
DBCheckCommandLine dbCheckCommandLine(const DBCredentialStore& credentials,
                                      const DBCheckRequest& request);

// The exit code given to a MySQL check whose checker exited with 0 but listed
// damaged tables (the checker's own code for errors).
inline constexpr int kMySQLCheckDamageExit = 2;

struct DBCheckResult {
  int exitCode = 1;
  std::string stdoutText;
  std::string stderrText;
  bool truncated = false;
};

// Runs the check of a validated request until it ends or `context` ends.
DBCheckResult executeDBCheck(const CommandContext& context, const DBCredentialStore& credentials,
                             const DBCheckRequest& request, size_t stdoutLimit, size_t stderrLimit,
                             const DBToolSearch& search = DBToolSearch::system());

}  // namespace qv::dbtools
