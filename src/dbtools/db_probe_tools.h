// The database clients the watchdog's probes run, and the bounded runner
// they share. A probe never prompts, never reads the agent's own
// environment (it holds the bearer token, and MYSQL_* or PG* variables would
// change what the client does) and never waits longer than its limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "dbtools/db_check.h"

namespace qv::dbtools {

inline constexpr std::chrono::milliseconds kProbeRunLimit{5000};
inline constexpr size_t kProbeStdoutLimit = 65536;
inline constexpr size_t kProbeStderrLimit = 16384;

// One finished run. `output` is standard output, a line feed and standard
// error, trimmed. `ok` holds only for a run that started, exited with 0,
// kept within its limit and had neither capture cut.
struct ToolRun {
  std::string output;
  bool ok = false;
  bool started = false;  // false: refused as untrusted, or could not start
  bool limited = false;  // the limit expired or a capture was cut
  int exitCode = -1;     // the exit status of a run that exited
};

// Runs a database client; tests script the answers.
class DBToolRunner {
 public:
  virtual ~DBToolRunner() = default;
  virtual ToolRun run(const std::string& tool, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) = 0;
};

// A tool that toolExecutionSafe refuses is not run (started false). The run
// gets the reduced environment and the probe captures' limits.
ToolRun run3(const std::string& tool, const std::vector<std::string>& args,
             std::chrono::milliseconds limit = kProbeRunLimit);

class SystemDBToolRunner final : public DBToolRunner {
 public:
  ToolRun run(const std::string& tool, const std::vector<std::string>& args,
              std::chrono::milliseconds limit) override {
    return run3(tool, args, limit);
  }
};

// Where the probes' clients are looked for: the search path, then full paths.
struct ProbeToolSearch {
  std::string searchPath;
  std::vector<std::string> paths;
  static ProbeToolSearch mysqlSystem();
  static ProbeToolSearch pgIsReadySystem();
};

// "mysql" on the search path, then "mariadb", then the listed paths: the
// first that passes the MySQL client identity check; empty when none does.
std::string mysqlClient(const ProbeToolSearch& search = ProbeToolSearch::mysqlSystem());

// "pg_isready" on the search path, then the listed paths (the distribution's
// versioned directories last): the first that toolExecutionSafe accepts.
std::string pgIsReady(const ProbeToolSearch& search = ProbeToolSearch::pgIsReadySystem());

}  // namespace qv::dbtools
