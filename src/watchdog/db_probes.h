// The watchdog's database probes and the one database recovery step. A
// MySQL watch logs in with the database's own client and tells three states
// apart (healthy, at its connection limit, down); a PostgreSQL watch asks the
// readiness tool. Either falls back to a TCP connection when its client is
// missing or cannot start, so a host that merely lacks the package never
// restarts a healthy server. At the connection limit the cycle first drops
// the client connections with a stored administrator credential.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "dbtools/db_credentials.h"
#include "dbtools/db_probe_tools.h"
#include "watchdog/db_log_scan.h"
#include "watchdog/watch_state.h"
#include "watchdog/watchdog_policy.h"

namespace qv::watchdog {

inline constexpr std::string_view kDefaultProbeAccount = "qv_watchdog";

// "mysql"; "pg", "postgres" or "postgresql" (trimmed, any case).
bool isMySQLCheck(std::string_view kind);
bool isPGCheck(std::string_view kind);

struct DBHostPort {
  std::string host;
  std::string port;
  bool operator==(const DBHostPort&) const = default;
};
// Empty: the defaults (127.0.0.1 and 3306 or 5432); host:port with either
// part defaulted when empty; a bare integer is a port; anything else a host.
DBHostPort mysqlHostPort(std::string_view target);
DBHostPort pgHostPort(std::string_view target);
// "host:port", IPv6 hosts in brackets.
std::string joinHostPort(const DBHostPort& hp);

// The MySQL probe's reading of a client run that did not succeed. A run
// whose limit expired or whose capture was cut is down unless its text says
// otherwise: a wedged server leaves the client waiting with nothing said.
int classifyMySQLProbe(const dbtools::ToolRun& run);

// The connection ids of the process-list query, one per row: only plain
// positive decimals count, and the last row of a cut capture is dropped.
std::vector<std::string> connectionIds(std::string_view output, bool cut);

// One new corruption line, as the cycle raises it.
struct CorruptionFinding {
  std::string kind;    // "mysql_corruption" or "postgres_corruption"
  std::string detail;  // "{service}: possible database corruption in the ... log — {line}"
  bool operator==(const CorruptionFinding&) const = default;
};

// What the cycle asks of the database side.
class DatabaseProbe {
 public:
  virtual ~DatabaseProbe() = default;
  virtual int mysqlState(const Watch& watch) = 0;
  virtual bool pgHealthy(const Watch& watch) = 0;
  // (message, ok): "dropped stuck connections", or the first failure.
  virtual Outcome dropConnections(const Watch& watch) = 0;
  // The watch's engine log, when it holds a finding not reported before.
  virtual std::optional<CorruptionFinding> scanErrorLog(const Watch& watch) = 0;
};

// How the probes find their clients and read the logs; a function left
// empty finds nothing (no client, an empty log).
struct DatabaseProbeOptions {
  std::function<std::string()> mysqlClient;
  std::function<std::string()> pgIsReady;
  std::function<std::string(DatabaseEngine)> readLog;
  std::chrono::milliseconds tcpTimeout{4000};
  std::chrono::milliseconds dropLimit{20000};  // both steps of one drop together
};

class DatabaseProbes final : public DatabaseProbe {
 public:
  // `runner` and `credentials` must outlive the probes.
  DatabaseProbes(dbtools::DBToolRunner& runner, const dbtools::DBCredentialStore& credentials,
                 DatabaseProbeOptions options);

  int mysqlState(const Watch& watch) override;
  bool pgHealthy(const Watch& watch) override;
  Outcome dropConnections(const Watch& watch) override;
  std::optional<CorruptionFinding> scanErrorLog(const Watch& watch) override;

 private:
  dbtools::DBToolRunner& runner_;
  const dbtools::DBCredentialStore& credentials_;
  DatabaseProbeOptions options_;
  ScanMemory mysqlMemory_;
  ScanMemory pgMemory_;
};

}  // namespace qv::watchdog
