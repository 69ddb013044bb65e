// Database checks against real PostgreSQL 15 and MariaDB 10.11 servers that the
// fixtures start on loopback: credential files the real clients accept, clean
// and damaged databases, a wrong password, and a job run end to end.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/runners.h"
#include "core/state_files.h"
#include "core/text.h"
#include "dbtools/db_check.h"
#include "dbtools/job_runner.h"
#include "support/fakes/fixed_id_source.h"
#include "support/fakes/recording_audit_sink.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace qv::dbtools {
namespace {

using qv::testing::FixedIdSource;
using qv::testing::RecordingAuditSink;
using qv::testing::TempDir;

// Quotes, backslashes, "#", ":" and spaces: everything the two file formats must carry.
const std::string kAwkwardPassword = R"(p"a\ss #not:a comment \\ 'q' )";

struct Server {
  std::string dir;
  std::string socket;  // the socket directory (PostgreSQL) or socket (MariaDB)
  int64_t port = 0;
};

std::optional<Server> server(const std::string& name) {
  Server s{std::string(QV_SERVICES_RUN_DIR) + "/" + name, "", 0};
  auto text = readFile(s.dir + "/port");
  auto socket = readFile(s.dir + "/socket");
  if (!text || !socket) return std::nullopt;
  s.socket = std::string(trimSpace(*socket));
  auto port = parseInt64(trimSpace(*text));
  if (!port) return std::nullopt;
  s.port = *port;
  return s;
}

#define REQUIRE_SERVER(var, name)                                           \
  auto var = server(name);                                                  \
  if (!var) {                                                               \
    QV_MISSING_PREREQUISITE(name << " test server is not running");         \
  }

// Runs an administration client; its output on failure.
std::string runClient(const std::string& program, const std::vector<std::string>& args) {
  CappedBuffer out(65536), err(65536);
  Command cmd = makeCommand(program, args);
  cmd.stdoutWriter = &out;
  cmd.stderrWriter = &err;
  auto outcome = runConfiguredCommand(CommandContext::withTimeout(std::chrono::seconds(30)), cmd);
  return outcome.ok() ? "" : outcome.error + ": " + err.text() + out.text();
}

std::string sqlLiteral(std::string_view text, bool backslashEscapes) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    if (c == '\\' && backslashEscapes) out += '\\';
    out += c;
  }
  return out + "'";
}

CommandContext tenMinutes() {
  return CommandContext::withTimeout(std::chrono::minutes(10));
}

// Gives the checking role the awkward password through the server's own
// administration client (over its socket); its output on failure.
std::string setPostgresPassword(const Server& pg) {
  return runClient(
      "/usr/lib/postgresql/15/bin/psql",
      {"-X", "-q", "-h", pg.socket, "-p", std::to_string(pg.port), "-U", "postgres", "-d",
       "postgres", "-c", "ALTER ROLE qvcheck PASSWORD " + sqlLiteral(kAwkwardPassword, false)});
}
std::string setMariaDBPassword(const Server& my) {
  return runClient("/usr/bin/mariadb", {"--no-defaults", "-uroot", "-S", my.socket, "-e",
                                        "ALTER USER 'qvcheck'@'%' IDENTIFIED BY " +
                                            sqlLiteral(kAwkwardPassword, true)});
}

// What one engine's credential-file checks differ in.
struct EngineChecks {
  std::string prefix;         // of the credential names
  DBCheckRequest request;     // the engine's request; databases and credential are filled in
  std::string damagedWhat;    // how its damaged database is broken
  std::string damagedNeedle;  // what the checker says about it
  std::string wrongPasswordNeedle;
  bool anyLetterCase = false;  // the needles are looked for in the lower-cased output
};

// Credential files for the awkward and for a wrong password, then the real
// checker on a healthy database, a damaged one and with the wrong password.
void checkCredentialFiles(const Server& server, const EngineChecks& e) {
  TempDir state;
  RecordingAuditSink audit;
  DBCredentialStore store(state.path(), audit);
  const std::string engine = e.request.engine;
  ASSERT_TRUE(store.persist(e.prefix + ".main", engine, "qvcheck", server.port, kAwkwardPassword));
  ASSERT_TRUE(
      store.persist(e.prefix + ".wrong", engine, "qvcheck", server.port, "not-the-password"));

  struct Case {
    std::string what, credential, databases;
    bool clean;
    std::string needle;
  } cases[] = {
      {"healthy database", e.prefix + ".main", "qvhealthy", true, ""},
      {e.damagedWhat, e.prefix + ".main", "qvdamaged", false, e.damagedNeedle},
      {"wrong password", e.prefix + ".wrong", "qvhealthy", false, e.wrongPasswordNeedle},
  };
  for (const auto& c : cases) {
    DBCheckRequest req = e.request;
    req.databases = c.databases;
    req.credential = c.credential;
    ASSERT_TRUE(validateDBCheckRequest(store, req)) << c.what;
    auto r = executeDBCheck(tenMinutes(), store, req, kJobMaxStdoutBytes, kJobMaxStderrBytes);
    if (c.clean) {
      EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.stderrText << r.stdoutText;
    } else {
      EXPECT_NE(r.exitCode, 0) << c.what;
      std::string output = r.stdoutText + r.stderrText;
      EXPECT_TRUE(containsText(e.anyLetterCase ? toLowerAscii(output) : output, c.needle))
          << c.what << ": " << r.stderrText << r.stdoutText;
    }
  }
}

TEST(PostgresChecks, CredentialFileCleanDamagedAndWrongPassword) {
  REQUIRE_SERVER(pg, "postgresql");
  ASSERT_EQ(setPostgresPassword(*pg), "");
  checkCredentialFiles(*pg, {.prefix = "pg",
                             .request = {"postgres", "qvcheck", "", pg->port, "", ""},
                             .damagedWhat = "damaged heap page",
                             .damagedNeedle = "line pointer",
                             .wrongPasswordNeedle = "password authentication failed"});
}

TEST(MariaDBChecks, CredentialFileCleanDamagedAndWrongPassword) {
  REQUIRE_SERVER(my, "mariadb");
  ASSERT_EQ(setMariaDBPassword(*my), "");
  checkCredentialFiles(*my, {.prefix = "my",
                             .request = {"mysql", "", "", 0, "", ""},
                             .damagedWhat = "data file cut short",
                             .damagedNeedle = "corrupt",
                             .wrongPasswordNeedle = "access denied",
                             .anyLetterCase = true});
}

TEST(DatabaseJobs, RealCheckRunsAsAJobAndItsReceiptSurvivesARestart) {
  REQUIRE_SERVER(pg, "postgresql");
  ASSERT_EQ(setPostgresPassword(*pg), "");
  TempDir state;
  SystemClock clock;
  FixedIdSource ids;
  RecordingAuditSink audit;
  PrivateStateWriter writer;
  StateHealth health;
  DBCredentialStore credentials(state.path(), audit);
  ASSERT_TRUE(credentials.persist("pg.main", "postgres", "qvcheck", pg->port, kAwkwardPassword));
  JobStoreDeps deps{clock, ids, audit, writer, health, credentials};
  SystemDBCheckRunner checks(credentials);
  std::string id;
  {
    HelperJobStore jobs(joinPath(state.path(), "jobs.json"), deps);
    JobRunner runner(jobs, checks, clock);
    ASSERT_TRUE(jobs.load());
    auto missing = jobs.create("k", "", "postgres_integrity",
                               {"postgres", "qvcheck", "qvhealthy", pg->port, "", "nope"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
    EXPECT_EQ(missing.error().message, "named credential not found");
    auto a = jobs.create("k", "", "postgres_integrity",
                         {"postgres", "qvcheck", "qvdamaged", pg->port, "", "pg.main"});
    ASSERT_TRUE(a) << a.error().message;
    id = a->id;
    runner.runOnce({});
  }
  HelperJobStore restarted(joinPath(state.path(), "jobs.json"), deps);
  ASSERT_TRUE(restarted.load());
  auto stored = restarted.get("k", id);
  ASSERT_TRUE(stored);
  Json job = helperJobJson(*stored, JobView::kOwner);
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["phase"], "Integrity check finished with errors");
  EXPECT_TRUE(containsText(std::string(job["stdout"]), "line pointer"));
}

}  // namespace
}  // namespace qv::dbtools
