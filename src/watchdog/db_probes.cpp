/*
 * Checks the health of the MySQL and PostgreSQL servers that watches name, drops a MySQL server's
 * client connections, and scans database logs for corruption. Targets resolve to a host and port
 * with each engine's default port. mysqlState and pgHealthy run the configured client tool through
 * the DBToolRunner and fall back to a TCP connect when no tool is set or it did not start.
 * dropConnections lists connection ids with a named admin credential file and kills each one in
 * its own run under one overall deadline. scanErrorLog reads the log through options_.readLog and
 * reports a finding only when that watch's ScanMemory has not yet seen the line.
 */
#include "watchdog/db_probes.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "core/host_port.h"
#include "core/text.h"
#include "watchdog/health_probes.h"

namespace qv::watchdog {
namespace {

using Clock = std::chrono::steady_clock;

// Caps any single list or kill run, and is capped in turn by what remains of the drop deadline.
constexpr std::chrono::milliseconds kKillRunLimit{5000};

// One row per connection: a GROUP_CONCAT would be cut at
// group_concat_max_len mid-statement and kill another connection.
constexpr std::string_view kProcessListQuery =
    "SELECT id FROM information_schema.processlist WHERE id <> CONNECTION_ID() AND user NOT IN "
    "('system user', 'event_scheduler') AND command <> 'Binlog Dump' AND command <> 'Binlog Dump "
    "GTID';";

// Lower case, because they are matched against lowered output; any one of them marks the server
// down.
constexpr std::array<std::string_view, 8> kDownTexts = {"can't connect",
                                                        "cannot connect",
                                                        "connection refused",
                                                        "can't connect to local mysql",
                                                        "lost connection",
                                                        "server has gone away",
                                                        "no such file or directory",
                                                        "connection timed out"};

DBHostPort hostPort(std::string_view target, std::string_view defaultPort) {
  const std::string defaultHost = "127.0.0.1";
  std::string_view t = trimSpace(target);
  if (t.empty()) return {defaultHost, std::string(defaultPort)};
  if (auto hp = splitHostPort(t)) {
    return {hp->host.empty() ? defaultHost : std::string(hp->host),
            hp->port.empty() ? std::string(defaultPort) : std::string(hp->port)};
  }
  if (parseInt64(t)) return {defaultHost, std::string(t)};
  return {std::string(t), std::string(defaultPort)};
}

// A blank or whitespace-only user falls back to kDefaultProbeAccount.
std::string probeAccount(const Watch& watch) {
  std::string_view user = trimSpace(watch.dbUser);
  return std::string(user.empty() ? kDefaultProbeAccount : user);
}

// Accepts 1 to 20 digits with no leading zero, so "0", "007", "-5" and "12a" are refused; only
// such plain ids reach a KILL statement.
bool plainPositiveDecimal(std::string_view text) {
  if (text.empty() || text.size() > 20 || text.front() == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// stat follows links, so a link to a regular file passes.
bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Prefix, service and target together form the key, so two watches differing only in target keep
// separate memories.
std::string scanKey(std::string_view prefix, const Watch& watch) {
  return std::string(prefix) + "|" + watch.service + "|" + watch.target;
}

}  // namespace

bool isMySQLCheck(std::string_view kind) {
  return toLowerAscii(trimSpace(kind)) == "mysql";
}

bool isPGCheck(std::string_view kind) {
  std::string k = toLowerAscii(trimSpace(kind));
  return k == "pg" || k == "postgres" || k == "postgresql";
}

DBHostPort mysqlHostPort(std::string_view target) {
  return hostPort(target, "3306");
}

DBHostPort pgHostPort(std::string_view target) {
  return hostPort(target, "5432");
}

std::string joinHostPort(const DBHostPort& hp) {
  // A host holding a colon, as an IPv6 address does, is bracketed: "::1" with "3306" gives
  // "[::1]:3306".
  if (containsText(hp.host, ":")) return "[" + hp.host + "]:" + hp.port;
  return hp.host + ":" + hp.port;
}

int classifyMySQLProbe(const dbtools::ToolRun& run) {
  if (run.ok) return kHealthy;
  std::string text = toLowerAscii(run.output);
  // A refused login still means the server answered, so it counts as healthy.
  if (containsText(text, "access denied") || containsText(text, "using password")) return kHealthy;
  if (containsText(text, "too many connections")) return kAtConnectionLimit;
  for (std::string_view down : kDownTexts) {
    if (containsText(text, down)) return kDown;
  }
  // With no known text, a run stopped at its limit counts as down, and any other failure as
  // healthy.
  return run.limited ? kDown : kHealthy;
}

std::vector<std::string> connectionIds(std::string_view output, bool cut) {
  std::vector<std::string_view> rows = splitText(output, "\n");
  // A cut capture may end mid-row, so its last row is dropped: "12\n34\n5" gives 12 and 34.
  if (cut && !rows.empty()) rows.pop_back();
  std::vector<std::string> ids;
  for (std::string_view row : rows) {
    std::string_view id = trimSpace(row);
    if (plainPositiveDecimal(id)) ids.emplace_back(id);
  }
  return ids;
}

DatabaseProbes::DatabaseProbes(dbtools::DBToolRunner& runner,
                               const dbtools::DBCredentialStore& credentials,
                               DatabaseProbeOptions options)
    : runner_(runner), credentials_(credentials), options_(std::move(options)) {}

int DatabaseProbes::mysqlState(const Watch& watch) {
  DBHostPort hp = mysqlHostPort(watch.target);
  // mysqlClient is an optional lookup; an unset lookup or an empty result means no client, and
  // only the port is tried.
  std::string client = options_.mysqlClient ? options_.mysqlClient() : std::string();
  if (!client.empty()) {
    // "--no-defaults" first: a password from ~/.my.cnf would turn a full
    // server's "too many connections" into "access denied".
    dbtools::ToolRun run =
        runner_.run(client,
                    {"--no-defaults", "--connect-timeout=3", "--protocol=tcp", "-h", hp.host, "-P",
                     hp.port, "-u", probeAccount(watch), "-e", "SELECT 1"},
                    dbtools::kProbeRunLimit);
    if (run.started) return classifyMySQLProbe(run);
  }
  // Also reached when the client was found but did not start.
  return tcpReachable(joinHostPort(hp), options_.tcpTimeout) ? kHealthy : kDown;
}

bool DatabaseProbes::pgHealthy(const Watch& watch) {
  DBHostPort hp = pgHostPort(watch.target);
  std::string tool = options_.pgIsReady ? options_.pgIsReady() : std::string();
  if (!tool.empty()) {
    dbtools::ToolRun run =
        runner_.run(tool, {"-h", hp.host, "-p", hp.port, "-t", "3"}, dbtools::kProbeRunLimit);
    // Exit 3: the tool made no attempt; the port then decides, as without it.
    if (run.started && run.exitCode != 3) return run.ok;
  }
  // Reached without a tool, when it did not start, or when it exited 3.
  return tcpReachable(joinHostPort(hp), options_.tcpTimeout);
}

Outcome DatabaseProbes::dropConnections(const Watch& watch) {
  // Credential and client are checked first, and each failure returns its message with false
  // before any tool runs.
  std::string_view name = trimSpace(watch.dbAdminCredential);
  if (name.empty()) return {"no admin credential configured for this database", false};
  std::optional<std::string> path = credentials_.pathForEngine(name, "mysql");
  if (!path) return {"invalid named credential", false};
  if (!regularFile(*path)) return {"named credential not found", false};
  std::string client = options_.mysqlClient ? options_.mysqlClient() : std::string();
  if (client.empty()) return {"no mysql client found on this host", false};

  // One deadline covers the list run and every kill.
  const Clock::time_point deadline = Clock::now() + options_.dropLimit;
  auto remaining = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  // The credential file names 127.0.0.1 and maybe no port: the watch's own
  // server is named after it, so the drop reaches the server it watches.
  DBHostPort hp = mysqlHostPort(watch.target);
  const std::vector<std::string> target = {"--defaults-file=" + *path, "--host=" + hp.host,
                                           "--port=" + hp.port, "--protocol=tcp", "--batch"};

  std::vector<std::string> listArgs = target;
  listArgs.insert(listArgs.end(), {"--skip-column-names", "-e", std::string(kProcessListQuery)});
  // The list run gets the lesser of the time left and kKillRunLimit.
  dbtools::ToolRun list = runner_.run(client, listArgs, std::min(remaining(), kKillRunLimit));
  // A cut capture still lists whole rows before its last one.
  bool cut = list.limited && list.exitCode == 0;
  // A failed run goes on only when its output was cut while the exit code was 0; otherwise its own
  // output, or a fixed message, is returned.
  if (!list.ok && !cut) {
    std::string message(trimSpace(list.output));
    return {message.empty() ? "the connection list could not be read" : message, false};
  }
  std::vector<std::string> ids = connectionIds(list.output, cut);
  // An empty list, for instance only the excluded system and replication rows, is a failed
  // outcome.
  if (ids.empty()) return {"no killable client connections found", false};

  // One run per id: a list of statements stops at its first error, so one
  // connection that closed meanwhile would leave the rest alive.
  bool someClosed = false;
  std::string firstError;
  size_t failed = 0;
  for (const std::string& id : ids) {
    // After the deadline each remaining id counts as failed without a run.
    std::chrono::milliseconds left = remaining();
    if (left <= std::chrono::milliseconds(0)) {
      ++failed;
      continue;
    }
    std::vector<std::string> killArgs = target;
    killArgs.insert(killArgs.end(), {"-e", "KILL " + id});
    dbtools::ToolRun run = runner_.run(client, killArgs, std::min(left, kKillRunLimit));
    if (run.ok) continue;
    // "unknown thread id" means the connection ended between the list and the kill, so it counts
    // as done.
    if (containsText(toLowerAscii(run.output), "unknown thread id")) {
      someClosed = true;
      continue;
    }
    ++failed;
    if (firstError.empty()) {
      std::string message(trimSpace(run.output));
      firstError = message.empty() ? "KILL " + id + " failed" : message;
    }
  }
  // Any failure fails the whole drop with the first error text; ids skipped for time carry no
  // text, so the timeout message stands in.
  if (failed > 0) {
    if (firstError.empty()) firstError = "the connection drop ran out of time";
    return {firstError, false};
  }
  return {someClosed ? "dropped stuck connections (some had already closed)"
                     : "dropped stuck connections",
          true};
}

std::optional<CorruptionFinding> DatabaseProbes::scanErrorLog(const Watch& watch) {
  // Only mysql and pg/postgres/postgresql checks are scanned; any other kind, or a missing
  // readLog, gives nullopt.
  const bool mysql = isMySQLCheck(watch.check);
  if (!mysql && !isPGCheck(watch.check)) return std::nullopt;
  if (!options_.readLog) return std::nullopt;
  DatabaseEngine engine = mysql ? DatabaseEngine::kMySQL : DatabaseEngine::kPostgres;
  std::string text = options_.readLog(engine);
  // An empty or whitespace-only log is no finding.
  if (trimSpace(text).empty()) return std::nullopt;
  std::optional<std::string> line = lastCorruptionLine(text, engine);
  if (!line) return std::nullopt;
  // Each engine has its own memory, and the key prefix separates them again.
  ScanMemory& memory = mysql ? mysqlMemory_ : pgMemory_;
  // A line already reported for this watch gives nothing; a new last line is reported once, and
  // reported again only after another line has replaced it.
  if (!memory.remember(scanKey(mysql ? "mysqlerr" : "pgerr", watch), *line)) return std::nullopt;
  if (mysql) {
    return CorruptionFinding{
        "mysql_corruption",
        watch.service + ": possible database corruption in the error log — " + findingText(*line)};
  }
  return CorruptionFinding{
      "postgres_corruption",
      watch.service + ": possible database corruption in the postgres log — " + findingText(*line)};
}

}  // namespace qv::watchdog
