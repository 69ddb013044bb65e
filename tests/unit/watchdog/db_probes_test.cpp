/*
 * Exercises the database probes through a fixture that swaps the client tool for a scripted
 * runner, supplies tool paths and log text through option callbacks, and keeps credentials in a
 * temporary directory. Each rig test builds a fresh ProbeRig, loads the runner's answer queue,
 * calls one probe, then checks the returned state and the exact command lines the runner recorded.
 * TCP fallback cases use a real loopback Listener or a free port, so the probe's own connect
 * decides the outcome. Pure helpers such as target parsing, connection id parsing, corruption line
 * matching and log tailing are called directly, without the rig.
 */
#include "watchdog/db_probes.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "core/text.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace qv::watchdog {
namespace {

using namespace std::chrono_literals;
using dbtools::ToolRun;

// Answers each run from a script (the last answer repeats) and records the
// tool and arguments as one line.
class ScriptedToolRunner final : public dbtools::DBToolRunner {
 public:
  // Joins the tool and its arguments with single spaces so tests can compare whole command lines;
  // the timeout argument is ignored. The call is recorded even when the queue is empty, and then a
  // default ToolRun is returned. The final queued answer is never popped, so a queue of {threeIds,
  // killed} serves threeIds once and killed for every later KILL.
  ToolRun run(const std::string& tool, const std::vector<std::string>& args,
              std::chrono::milliseconds) override {
    std::string line = tool;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    if (answers.empty()) return {};
    ToolRun next = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return next;
  }
  // Consumed front to back; assigning it replaces any earlier script.
  std::deque<ToolRun> answers;
  // One entry per run in call order, each the tool followed by its space-separated arguments.
  std::vector<std::string> calls;
};

// Builds a run that started and finished with the given exit code; ok follows code == 0, so
// exited(1, ...) is a failure that carries the client's error text.
ToolRun exited(int code, std::string output) {
  return {.output = std::move(output),
          .ok = code == 0,
          .started = true,
          .limited = false,
          .exitCode = code};
}
// Builds a run that started but was cut off by the runner's limit; ok is false, exitCode is -1 and
// output is whatever was captured before the cut.
ToolRun limitedRun(std::string output) {
  return {
      .output = std::move(output), .ok = false, .started = true, .limited = true, .exitCode = -1};
}
// Used by the cases named "cannot start" and "no client" or "no tool" as the run of a tool that
// never launched.
const ToolRun kNotStarted{};

// A loopback port with a listener, for the TCP fallbacks.
struct Listener {
  Listener() {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = std::to_string(ntohs(addr.sin_port));
  }
  UniqueFd fd;
  std::string port;
};

Watch mysqlWatch(std::string target = "", std::string user = "") {
  Watch w;
  w.service = "mysql";
  w.check = "mysql";
  w.target = std::move(target);
  w.dbUser = std::move(user);
  return w;
}

struct ProbeRig {
  // Member order matters here: dir and audit are declared before credentials, and runner and
  // credentials before probes, so each is built before the constructor that receives it.
  ProbeRig() : credentials(dir.path(), audit), probes(runner, credentials, options()) {}
  // The callbacks capture this and read client, pgTool and the log strings at call time, so a test
  // may change them after construction and before probing. For the same reason a ProbeRig must
  // stay where it was built and not be copied or moved.
  DatabaseProbeOptions options() {
    DatabaseProbeOptions o;
    o.mysqlClient = [this] { return client; };
    o.pgIsReady = [this] { return pgTool; };
    // Any engine other than kMySQL gets the postgres log text.
    o.readLog = [this](DatabaseEngine e) { return e == DatabaseEngine::kMySQL ? mysqlLog : pgLog; };
    // Bounds the connect used by the TCP fallback when no client or readiness tool gives an
    // answer.
    o.tcpTimeout = 2s;
    return o;
  }
  qv::testing::TempDir dir;
  qv::testing::RecordingAuditSink audit;
  dbtools::DBCredentialStore credentials;
  ScriptedToolRunner runner;
  std::string client = "/usr/bin/mysql";
  std::string pgTool = "/usr/bin/pg_isready";
  std::string mysqlLog, pgLog;
  DatabaseProbes probes;
};

// Kinds are trimmed and compared without case; mariadb and pgsql are rejected, so neither aliases
// nor prefixes count as a match.
TEST(DatabaseProbes, KindsAreTrimmedAndCaseBlind) {
  EXPECT_TRUE(isMySQLCheck(" MySQL "));
  EXPECT_FALSE(isMySQLCheck("mariadb"));
  for (const char* kind : {"pg", " Postgres", "POSTGRESQL "}) EXPECT_TRUE(isPGCheck(kind)) << kind;
  EXPECT_FALSE(isPGCheck("pgsql"));
}

// An empty target gives loopback and the engine's default port; a bare number is a port, a bare
// word is a host, and a bracketed IPv6 host loses its brackets. joinHostPort puts the brackets
// back for ::1 but leaves db unbracketed.
TEST(DatabaseProbes, HostAndPortFromTheTarget) {
  struct Case {
    std::string target;
    DBHostPort mysql;
    DBHostPort pg;
  };
  const Case cases[] = {
      {"", {"127.0.0.1", "3306"}, {"127.0.0.1", "5432"}},
      {" 3307 ", {"127.0.0.1", "3307"}, {"127.0.0.1", "3307"}},
      {"db", {"db", "3306"}, {"db", "5432"}},
      {"db:3307", {"db", "3307"}, {"db", "3307"}},
      {":3307", {"127.0.0.1", "3307"}, {"127.0.0.1", "3307"}},
      {"[::1]:3307", {"::1", "3307"}, {"::1", "3307"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(mysqlHostPort(c.target), c.mysql);
    EXPECT_EQ(pgHostPort(c.target), c.pg);
  }
  EXPECT_EQ(joinHostPort({"::1", "3307"}), "[::1]:3307");
  EXPECT_EQ(joinHostPort({"db", "3306"}), "db:3306");
}

// Each case is checked twice: once through the pure classifier, then through mysqlState on a fresh
// rig, so the full probe path must give the same verdict. A denial or an unrecognised error still
// proves the server answered, so it counts as healthy; 1040 means the pool is full, and
// connection-level errors mean down. A run cut by the limit is down unless its captured text
// already shows a denial or a full pool.
TEST(DatabaseProbes, MySQLStatesByTheClientsAnswer) {
  struct Case {
    const char* name;
    ToolRun run;
    int state;
  };
  const Case cases[] = {
      {"logged in", exited(0, "1\n1"), kHealthy},
      {"access denied", exited(1, "ERROR 1045 (28000): Access denied for user 'qv_watchdog'"),
       kHealthy},
      {"using password", exited(1, "ERROR 1045: ... (using password: NO)"), kHealthy},
      {"full pool", exited(1, "ERROR 1040 (HY000): Too many connections"), kAtConnectionLimit},
      {"refused", exited(1, "ERROR 2002 (HY000): Can't connect to server on '127.0.0.1' (115)"),
       kDown},
      {"gone away", exited(1, "ERROR 2006 (HY000): MySQL server has gone away"), kDown},
      {"lost", exited(1, "ERROR 2013 (HY000): Lost connection to server at 'handshake'"), kDown},
      {"timed out", exited(1, "ERROR 2003: Connection timed out"), kDown},
      {"unknown text", exited(1, "ERROR 1227: something else"), kHealthy},
      {"expired with nothing said", limitedRun(""), kDown},
      {"cut with unknown text", limitedRun("xxxxxxxx"), kDown},
      {"expired after a denial", limitedRun("Access denied for user"), kHealthy},
      {"cut at the limit", limitedRun("ERROR 1040 (HY000): Too many connections"),
       kAtConnectionLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyMySQLProbe(c.run), c.state);
    ProbeRig rig;
    rig.runner.answers = {c.run};
    EXPECT_EQ(rig.probes.mysqlState(mysqlWatch()), c.state);
  }
}

// Both calls share one answer because the runner repeats its last one. Target db:3307 becomes -h
// db -P 3307, user " probe " is trimmed to probe, and an empty user gives qv_watchdog.
// --no-defaults keeps local option files from changing what is probed.
TEST(DatabaseProbes, MySQLProbeArgumentsSkipOptionFilesAndNameTheAccount) {
  ProbeRig rig;
  rig.runner.answers = {exited(0, "1")};
  EXPECT_EQ(rig.probes.mysqlState(mysqlWatch("db:3307")), kHealthy);
  EXPECT_EQ(rig.probes.mysqlState(mysqlWatch("", " probe ")), kHealthy);
  EXPECT_EQ(rig.runner.calls,
            (std::vector<std::string>{
                "/usr/bin/mysql --no-defaults --connect-timeout=3 --protocol=tcp -h db -P 3307 -u "
                "qv_watchdog -e SELECT 1",
                "/usr/bin/mysql --no-defaults --connect-timeout=3 --protocol=tcp -h 127.0.0.1 -P "
                "3306 -u probe -e SELECT 1"}));
}

// When the client path is empty or its run never starts, a TCP connect to the target port decides:
// the live Listener gives healthy, and a freePort number with nothing bound gives down.
TEST(DatabaseProbes, WithoutAWorkingClientThePortDecides) {
  Listener open;
  const std::string closed = std::to_string(qv::testing::freePort());
  struct Case {
    const char* name;
    std::string client;
    std::string port;
    int state;
  };
  const Case cases[] = {
      {"no client, port open", "", open.port, kHealthy},
      {"no client, port closed", "", closed, kDown},
      {"client cannot start, port open", "/usr/bin/mysql", open.port, kHealthy},
      {"client cannot start, port closed", "/usr/bin/mysql", closed, kDown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRig rig;
    rig.client = c.client;
    rig.runner.answers = {kNotStarted};
    EXPECT_EQ(rig.probes.mysqlState(mysqlWatch(c.port)), c.state);
  }
}

// Readiness tool exit 0 is healthy even against a closed port, so the port is not consulted; exits
// 1 and 2 and a limited run are unhealthy even with the port open. Only exit 3, a failed start or
// an absent tool fall back to the port. The watch comes from mysqlWatch and is retargeted to
// postgres, so a bare port target maps to host 127.0.0.1.
TEST(DatabaseProbes, PostgresAsksTheReadinessToolOrThePort) {
  Listener open;
  const std::string closed = std::to_string(qv::testing::freePort());
  struct Case {
    const char* name;
    std::string tool;
    ToolRun run;
    std::string port;
    bool healthy;
  };
  const Case cases[] = {
      {"accepting", "/usr/bin/pg_isready", exited(0, "accepting connections"), closed, true},
      {"no response", "/usr/bin/pg_isready", exited(2, "no response"), open.port, false},
      {"rejecting", "/usr/bin/pg_isready", exited(1, "rejecting connections"), open.port, false},
      {"expired", "/usr/bin/pg_isready", limitedRun(""), open.port, false},
      {"no attempt, port open", "/usr/bin/pg_isready", exited(3, ""), open.port, true},
      {"no attempt, port closed", "/usr/bin/pg_isready", exited(3, ""), closed, false},
      {"cannot start, port open", "/usr/bin/pg_isready", kNotStarted, open.port, true},
      {"no tool, port open", "", kNotStarted, open.port, true},
      {"no tool, port closed", "", kNotStarted, closed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRig rig;
    rig.pgTool = c.tool;
    rig.runner.answers = {c.run};
    Watch w = mysqlWatch(c.port);
    w.service = "postgresql";
    w.check = "pg";
    EXPECT_EQ(rig.probes.pgHealthy(w), c.healthy);
    // With no tool path nothing is run, so there is no command line to check; -t 3 is the
    // readiness tool's own wait in seconds.
    if (!c.tool.empty()) {
      EXPECT_EQ(rig.runner.calls.at(0), "/usr/bin/pg_isready -h 127.0.0.1 -p " + c.port + " -t 3");
    }
  }
}

// Rows are kept only when, once trimmed, they are all digits and above zero: "12abc", "0", "-5"
// and blank rows are dropped while " 7 " becomes 7. When the second argument marks the capture as
// cut, the final row is dropped because it may be partial.
TEST(DatabaseProbes, ConnectionIdsArePlainPositiveDecimalsOnePerRow) {
  EXPECT_EQ(connectionIds("12\n345\n", false), (std::vector<std::string>{"12", "345"}));
  EXPECT_EQ(connectionIds("12\n12abc\n0\n-5\n 7 \n\n", false),
            (std::vector<std::string>{"12", "7"}));
  // The last row of a cut capture may be a cut id: "1234" read as "12".
  EXPECT_EQ(connectionIds("12\n345\n12", true), (std::vector<std::string>{"12", "345"}));
  EXPECT_TRUE(connectionIds("", true).empty());
}

// One drop scenario: the credential name set on the watch, the client path, the scripted answers,
// the expected outcome and the number of runs the runner should record.
struct DropCase {
  const char* name;
  std::string admin;
  bool credentialStored;
  std::string client;
  std::vector<ToolRun> answers;
  Outcome want;
  size_t runs;
};

// Each case first stores an "admin" mysql credential, so only the name on the watch differs.
// Credential and client problems fail before any run; otherwise one run lists the ids and one run
// per id sends KILL. Three ids therefore give four runs. An unknown thread id (1094) still counts
// as dropped, while any other failure such as 1095 becomes the reported output, and the remaining
// KILLs still run.
TEST(DatabaseProbes, ConnectionDropKillsEveryIdAndReportsTheFirstFailure) {
  const ToolRun threeIds = exited(0, "11\n12\n13");
  const ToolRun killed = exited(0, "");
  const ToolRun closed = exited(1, "ERROR 1094 (HY000) at line 1: Unknown thread id: 12");
  const ToolRun denied =
      exited(1, "ERROR 1095 (HY000) at line 1: You are not owner of thread 12\nsecond line");
  const DropCase cases[] = {
      {"no admin credential",
       " ",
       true,
       "/usr/bin/mysql",
       {},
       {"no admin credential configured for this database", false},
       0},
      {"invalid name",
       "../admin",
       true,
       "/usr/bin/mysql",
       {},
       {"invalid named credential", false},
       0},
      {"not stored", "other", true, "/usr/bin/mysql", {}, {"named credential not found", false}, 0},
      {"no client", "admin", true, "", {}, {"no mysql client found on this host", false}, 0},
      {"list refused",
       "admin",
       true,
       "/usr/bin/mysql",
       {exited(1, "ERROR 1045 (28000): Access denied for user 'root'")},
       {"ERROR 1045 (28000): Access denied for user 'root'", false},
       1},
      {"nothing to kill",
       "admin",
       true,
       "/usr/bin/mysql",
       {exited(0, "")},
       {"no killable client connections found", false},
       1},
      {"all killed",
       "admin",
       true,
       "/usr/bin/mysql",
       {threeIds, killed},
       {"dropped stuck connections", true},
       4},
      {"one of three already closed",
       "admin",
       true,
       "/usr/bin/mysql",
       {threeIds, killed, closed, killed},
       {"dropped stuck connections (some had already closed)", true},
       4},
      {"a permission error, the rest still run",
       "admin",
       true,
       "/usr/bin/mysql",
       {threeIds, killed, denied, killed},
       {"ERROR 1095 (HY000) at line 1: You are not owner of thread 12\nsecond line", false},
       4},
      {"a cut list drops its last row",
       "admin",
       true,
       "/usr/bin/mysql",
       {ToolRun{
            .output = "11\n12\n1", .ok = false, .started = true, .limited = true, .exitCode = 0},
        killed},
       {"dropped stuck connections", true},
       3},
      {"only a cut id",
       "admin",
       true,
       "/usr/bin/mysql",
       {ToolRun{.output = "12abc", .ok = true, .started = true, .limited = false, .exitCode = 0}},
       {"no killable client connections found", false},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRig rig;
    // Stored for engine mysql with user root; the containsText check below makes sure the stored
    // password never reaches a command line.
    ASSERT_TRUE(rig.credentials.persist("admin", "mysql", "root", 0, "secret"));
    rig.client = c.client;
    rig.runner.answers.assign(c.answers.begin(), c.answers.end());
    Watch w = mysqlWatch("3307");
    w.dbAdminCredential = c.admin;
    Outcome got = rig.probes.dropConnections(w);
    EXPECT_EQ(got.output, c.want.output);
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(rig.runner.calls.size(), c.runs);
    for (const std::string& call : rig.runner.calls) {
      // The credential file first, then the watch's own server over TCP.
      EXPECT_TRUE(startsWith(call, "/usr/bin/mysql --defaults-file=" +
                                       *rig.credentials.pathForEngine("admin", "mysql") +
                                       " --host=127.0.0.1 --port=3307 --protocol=tcp --batch "))
          << call;
      EXPECT_FALSE(containsText(call, "secret"));
    }
    // The KILLs follow listing order, so run 1 targets 11 and run 3 targets 13 whatever happened
    // to run 2.
    if (c.runs == 4) {
      EXPECT_TRUE(endsWith(rig.runner.calls[1], " -e KILL 11"));
      EXPECT_TRUE(endsWith(rig.runner.calls[3], " -e KILL 13"));
    }
  }
}

// scanErrorLog remembers the last finding for each watch and reports only when it changes. Of two
// matching lines the later one wins; it is trimmed and prefixed with the service and the log's
// name. A line longer than 220 characters is cut and ends in an ellipsis.
TEST(DatabaseProbes, ScanReportsTheLaterFindingOnceAndCutsLongLines) {
  ProbeRig rig;
  Watch w = mysqlWatch();
  w.tailErrorLog = true;
  rig.mysqlLog =
      "2025-12-15 [Note] starting\n"
      "2025-12-15 [ERROR] Table './shop/orders' is marked as crashed and should be repaired\n"
      "2025-12-15 [Note] ok\n"
      "  2025-12-15 [ERROR] InnoDB: Database page corruption on disk  \n"
      "2025-12-15 [Note] ready\n";
  const std::string later =
      "mysql: possible database corruption in the error log — 2025-12-15 [ERROR] InnoDB: "
      "Database page corruption on disk";
  EXPECT_EQ(rig.probes.scanErrorLog(w), (CorruptionFinding{"mysql_corruption", later}));
  EXPECT_EQ(rig.probes.scanErrorLog(w), std::nullopt);

  // Another last finding is reported, and the first again once it is last.
  rig.mysqlLog += "[ERROR] mysqld got signal 11 ;\n";
  // The crash signal line is now the newest match, so it differs from the remembered finding and
  // is reported.
  ASSERT_TRUE(rig.probes.scanErrorLog(w));
  rig.mysqlLog += "  2025-12-15 [ERROR] InnoDB: Database page corruption on disk\n";
  EXPECT_EQ(rig.probes.scanErrorLog(w), (CorruptionFinding{"mysql_corruption", later}));

  // Another watch of the same engine has its own memory.
  Watch other = w;
  // Only the target differs from w, yet the same log is reported again, so the target is part of
  // what keys the memory.
  other.target = "3307";
  EXPECT_TRUE(rig.probes.scanErrorLog(other));

  Watch pg = w;
  pg.service = "postgresql";
  pg.check = "postgres";
  // 300 padding characters push the line past the 220-character cut, so the detail keeps the first
  // 220 characters and adds the ellipsis.
  const std::string longLine =
      "ERROR: invalid page in block 0 of relation base/5/16384 " + std::string(300, 'x');
  rig.pgLog = "LOG: ready\n" + longLine + "\nLOG: ready\n";
  std::optional<CorruptionFinding> finding = rig.probes.scanErrorLog(pg);
  ASSERT_TRUE(finding);
  EXPECT_EQ(finding->kind, "postgres_corruption");
  EXPECT_EQ(finding->detail, "postgresql: possible database corruption in the postgres log — " +
                                 longLine.substr(0, 220) + "…");

  // A new watch key, with a log that has no match and ends in a blank line, gives no finding at
  // all rather than an empty one.
  rig.pgLog = "LOG: database system is ready\n   \n";
  Watch quiet = pg;
  quiet.target = "5433";
  EXPECT_EQ(rig.probes.scanErrorLog(quiet), std::nullopt);
}

// Each engine has its own pattern set; a shared phrase such as a checksum mismatch matches both.
TEST(DatabaseProbes, EnginePatternsAreTheirOwn) {
  struct Case {
    std::string line;
    bool mysql;
    bool pg;
  };
  const Case cases[] = {
      {"InnoDB: Assertion failure in file", true, false},
      {"PANIC: could not write to file", false, true},
      {"could not read block 3 in file", false, true},
      {"Checksum mismatch", true, true},
      {"Please submit a detailed bug report", true, false},
      {"found xmin 1234 from before relfrozenxid", false, true},
      {"all fine", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(lastCorruptionLine(c.line, DatabaseEngine::kMySQL).has_value(), c.mysql);
    EXPECT_EQ(lastCorruptionLine(c.line, DatabaseEngine::kPostgres).has_value(), c.pg);
  }
}

TEST(DatabaseProbes, LogTailReadsTheNamedFileAndNothingOnAReadError) {
  qv::testing::TempDir dir;
  DatabaseLogSources sources;
  sources.mysqlDefault = dir.file("missing-default.log");
  sources.postgresDir = dir.file("no-such-dir");
  sources.journal.journalctl = "/nonexistent/journalctl";

  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "line " + std::to_string(i) + "\n";
  sources.mysqlFile = dir.write("mysql-error.log", lines);
  std::string tail = databaseLogTail(DatabaseEngine::kMySQL, sources);
  EXPECT_TRUE(startsWith(tail, "line 50\n"));
  EXPECT_TRUE(containsText(tail, "line 199"));

  // A read error is no finding, even when its text would match.
  for (const std::string& bad : {dir.file("corrupt-missing.log"), dir.path()}) {
    sources.postgresFile = bad;
    EXPECT_EQ(databaseLogTail(DatabaseEngine::kPostgres, sources), "") << bad;
  }

  // Without a named file: the newest "postgresql-*.log" of the directory.
  sources.postgresFile.clear();
  sources.postgresDir = dir.path() + "/pglogs";
  // Only the file that matches postgresql-*.log is read; other.log in the same directory is
  // ignored.
  dir.write("pglogs/postgresql-15-main.log", "ERROR: invalid page in block 0\n");
  dir.write("pglogs/other.log", "nothing\n");
  EXPECT_EQ(databaseLogTail(DatabaseEngine::kPostgres, sources),
            "ERROR: invalid page in block 0\n");
}

}  // namespace
}  // namespace qv::watchdog
