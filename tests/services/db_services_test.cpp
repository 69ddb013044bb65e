// Database checks against real PostgreSQL 15 and MariaDB 10.11 servers that the
// fixtures start on loopback: credential files the real clients accept, clean
// and damaged databases, a wrong password, and a job run end to end.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/runners.h"
#include "core/state_files.h"
#include "core/text.h"
#include "dbtools/db_check.h"
#include "dbtools/helper_job_store.h"
#include "support/temp_dir.h"

namespace qv::dbtools {
namespace {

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
    if (std::getenv("CI")) FAIL() << name << " test server is not running"; \
    GTEST_SKIP() << name << " is not installed here";                       \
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

TEST(PostgresChecks, CredentialFileCleanDamagedAndWrongPassword) {
  REQUIRE_SERVER(pg, "postgresql");
  ASSERT_EQ(runClient("/usr/lib/postgresql/15/bin/psql",
                      {"-X", "-q", "-h", pg->socket, "-p", std::to_string(pg->port), "-U",
                       "postgres", "-d", "postgres", "-c",
                       "ALTER ROLE qvcheck PASSWORD " + sqlLiteral(kAwkwardPassword, false)}),
            "");
  TempDir state;
  DBCredentialStore store(state.path());
  ASSERT_TRUE(store.persist("pg.main", "postgres", "qvcheck", pg->port, kAwkwardPassword));
  ASSERT_TRUE(store.persist("pg.wrong", "postgres", "qvcheck", pg->port, "not-the-password"));

  struct Case {
    std::string what, credential, databases;
    bool clean;
    std::string needle;
  } cases[] = {
      {"healthy database", "pg.main", "qvhealthy", true, ""},
      {"damaged heap page", "pg.main", "qvdamaged", false, "line pointer"},
      {"wrong password", "pg.wrong", "qvhealthy", false, "password authentication failed"},
  };
  for (const auto& c : cases) {
    DBCheckRequest req{"postgres", "qvcheck", c.databases, pg->port, "", c.credential};
    ASSERT_FALSE(validateDBCheckRequest(store, req)) << c.what;
    auto r = executeDBCheck(tenMinutes(), store, req, kJobMaxStdoutBytes, kJobMaxStderrBytes);
    if (c.clean) {
      EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.stderrText << r.stdoutText;
    } else {
      EXPECT_NE(r.exitCode, 0) << c.what;
      EXPECT_TRUE(containsText(r.stdoutText + r.stderrText, c.needle))
          << c.what << ": " << r.stderrText << r.stdoutText;
    }
  }
}

TEST(MariaDBChecks, CredentialFileCleanDamagedAndWrongPassword) {
  REQUIRE_SERVER(my, "mariadb");
  ASSERT_EQ(runClient("/usr/bin/mariadb", {"--no-defaults", "-uroot", "-S", my->socket, "-e",
                                           "ALTER USER 'qvcheck'@'%' IDENTIFIED BY " +
                                               sqlLiteral(kAwkwardPassword, true)}),
            "");
  TempDir state;
  DBCredentialStore store(state.path());
  ASSERT_TRUE(store.persist("my.main", "mysql", "qvcheck", my->port, kAwkwardPassword));
  ASSERT_TRUE(store.persist("my.wrong", "mysql", "qvcheck", my->port, "not-the-password"));

  struct Case {
    std::string what, credential, databases;
    bool clean;
    std::string needle;
  } cases[] = {
      {"healthy database", "my.main", "qvhealthy", true, ""},
      {"data file cut short", "my.main", "qvdamaged", false, "corrupt"},
      {"wrong password", "my.wrong", "qvhealthy", false, "access denied"},
  };
  for (const auto& c : cases) {
    DBCheckRequest req{"mysql", "", c.databases, 0, "", c.credential};
    ASSERT_FALSE(validateDBCheckRequest(store, req)) << c.what;
    auto r = executeDBCheck(tenMinutes(), store, req, kJobMaxStdoutBytes, kJobMaxStderrBytes);
    if (c.clean) {
      EXPECT_EQ(r.exitCode, 0) << c.what << ": " << r.stderrText << r.stdoutText;
    } else {
      EXPECT_NE(r.exitCode, 0) << c.what;
      EXPECT_TRUE(containsText(toLowerAscii(r.stdoutText + r.stderrText), c.needle))
          << c.what << ": " << r.stderrText << r.stdoutText;
    }
  }
}

TEST(DatabaseJobs, RealCheckRunsAsAJobAndItsReceiptSurvivesARestart) {
  REQUIRE_SERVER(pg, "postgresql");
  ASSERT_EQ(runClient("/usr/lib/postgresql/15/bin/psql",
                      {"-X", "-q", "-h", pg->socket, "-p", std::to_string(pg->port), "-U",
                       "postgres", "-d", "postgres", "-c",
                       "ALTER ROLE qvcheck PASSWORD " + sqlLiteral(kAwkwardPassword, false)}),
            "");
  TempDir state;
  DBCredentialStore credentials(state.path());
  ASSERT_TRUE(credentials.persist("pg.main", "postgres", "qvcheck", pg->port, kAwkwardPassword));
  HelperJobDeps deps;
  deps.check = [&](const CommandContext& ctx, const DBCheckRequest& req, size_t o, size_t e) {
    return executeDBCheck(ctx, credentials, req, o, e);
  };
  deps.validate = [&](const DBCheckRequest& req) {
    return validateDBCheckRequest(credentials, req);
  };
  deps.audit = [](std::string_view, std::string_view, std::string_view, bool) {};
  std::string id;
  {
    HelperJobStore jobs(joinPath(state.path(), "jobs.json"), deps);
    ASSERT_TRUE(jobs.load());
    auto missing = jobs.create("k", "", "postgres_integrity",
                               {"postgres", "qvcheck", "qvhealthy", pg->port, "", "nope"});
    EXPECT_EQ(missing.status, 409);
    auto a = jobs.create("k", "", "postgres_integrity",
                         {"postgres", "qvcheck", "qvdamaged", pg->port, "", "pg.main"});
    ASSERT_EQ(a.status, 200) << a.message;
    id = a.job["id"];
    jobs.waitIdle();
  }
  HelperJobStore restarted(joinPath(state.path(), "jobs.json"), deps);
  ASSERT_TRUE(restarted.load());
  auto job = restarted.get("k", id);
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["state"], "failed");
  EXPECT_EQ((*job)["phase"], "Integrity check finished with errors");
  EXPECT_TRUE(containsText(std::string((*job)["stdout"]), "line pointer"));
}

}  // namespace
}  // namespace qv::dbtools
