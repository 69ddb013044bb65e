/*
 * Tests the database integrity-check tooling. The tests cover request validation, the fixed
 * argument and environment lists built for each engine, the lookup of the check tool on disk, how
 * a MySQL tool's identity is vetted by running it with --version, and whole check runs using small
 * shell scripts written into temporary directories. Named credentials persisted through
 * DBCredentialStore feed both validation and the command lines, so several tests set up a store
 * first. Runs are bounded by a 10-second CommandContext timeout.
 */
#include "dbtools/db_check.h"

#include <gtest/gtest.h>

#include "support/fakes/recording_audit_sink.h"
#include "support/temp_dir.h"

namespace qv::dbtools {
namespace {

using qv::testing::RecordingAuditSink;
using qv::testing::TempDir;

// A MySQL request with no user, port, password or credential. The command-line test shows that the
// empty databases value becomes --all-databases with user root.
DBCheckRequest mysqlRequest(std::string databases = "") {
  return {.engine = "mysql",
          .user = "",
          .databases = std::move(databases),
          .port = 0,
          .password = "",
          .credential = ""};
}

TEST(DBCheckValidation, RefusesInOrderWithKindAndText) {
  TempDir tmp;
  RecordingAuditSink audit;
  DBCredentialStore store(tmp.path(), audit);
  ASSERT_TRUE(store.persist("pgonly", "postgres", "u", 0, "pw"));
  ASSERT_TRUE(store.persist("mine", "mysql", "u", 0, "pw"));
  // 129 space-separated names, d0 through d128, used to reach the "too many databases" refusal.
  std::string names129;
  for (int i = 0; i < 129; ++i) names129 += "d" + std::to_string(i) + " ";

  // An empty optional marks a case that must be accepted.
  const std::optional<ErrorKind> valid;
  const ErrorKind bad = ErrorKind::kInvalid;
  // The cases show these rules. Engine names are trimmed and case-folded, so " PostgreSQL "
  // passes. A dot in a database name is allowed only for postgres. A credential stored only for
  // postgres is "not found" under mysql, because lookups are per engine.
  struct Case {
    std::string what;
    DBCheckRequest req;
    std::optional<ErrorKind> kind;  // nullopt: valid
    std::string message;
  } cases[] = {
      {"comma and two spaces", {"mysql", "", "shop,  blog  logs", 0, "", ""}, valid, ""},
      {"mysql dollar and dash", {"mysql", "", "my-db$1", 0, "", ""}, valid, ""},
      {"dot refused for mysql", {"mysql", "", "a.b", 0, "", ""}, bad, "invalid database name"},
      {"dot accepted for postgres", {" PostgreSQL ", "", "a.b", 0, "", ""}, valid, ""},
      {"leading dash", {"postgres", "", "-d", 0, "", ""}, bad, "invalid database name"},
      {"control char in user",
       {"mysql", "a\tb", "", 0, "", ""},
       bad,
       "invalid database check parameters"},
      {"port too big", {"mysql", "", "", 65536, "", ""}, bad, "invalid database check parameters"},
      {"databases too long",
       {"mysql", "", std::string(8193, 'a'), 0, "", ""},
       bad,
       "invalid database check parameters"},
      {"inline password",
       {"mysql", "", "", 0, "pw", ""},
       bad,
       "inline database passwords are not accepted; provision a named credential"},
      {"too many databases", {"postgres", "", names129, 0, "", ""}, bad, "too many databases"},
      {"unknown engine", {"oracle", "", "", 0, "", ""}, bad, "unsupported engine"},
      {"bad credential name", {"mysql", "", "", 0, "", "../x"}, bad, "invalid named credential"},
      {"credential of other engine",
       {"mysql", "", "", 0, "", "pgonly"},
       ErrorKind::kNotFound,
       "named credential not found"},
      {"credential of same engine", {"mysql", "", "", 0, "", "mine"}, valid, ""},
  };
  // For a refused request, both the error kind and the exact message are compared. If a valid case
  // fails, the test prints its message.
  for (const auto& c : cases) {
    auto checked = validateDBCheckRequest(store, c.req);
    if (!c.kind) {
      EXPECT_TRUE(checked) << c.what << ": " << (checked ? "" : checked.error().message);
      continue;
    }
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().kind, *c.kind) << c.what;
    EXPECT_EQ(checked.error().message, c.message) << c.what;
  }
  // Empty pieces between a comma and repeated spaces are dropped, leaving three names.
  EXPECT_EQ(splitDatabaseNames("shop,  blog  logs"),
            (std::vector<std::string>{"shop", "blog", "logs"}));
}

// Each case fixes the exact argument list and extra environment. A port adds TCP to 127.0.0.1. A
// mysql credential puts --defaults-file first, and the user and port then come from that file
// instead of argv. A postgres password file is passed through PGPASSFILE, not argv.
TEST(DBCheckCommandLine, FixedArgumentVectors) {
  TempDir tmp;
  RecordingAuditSink audit;
  DBCredentialStore store(tmp.path(), audit);
  // Expected paths are asked from the store itself, so they follow wherever the store keeps its
  // files.
  std::string cnf = store.pathFor("c1", DBEngine::kMySQL);
  std::string pgpass = store.pathFor("c1", DBEngine::kPostgres);
  using V = std::vector<std::string>;
  struct Case {
    std::string what;
    DBCheckRequest req;
    V args, env;
  } cases[] = {
      {"mysql default connection", mysqlRequest(),
       V{"--check", "--silent", "-uroot", "--all-databases"}, V{}},
      {"mysql port and names",
       {"mysql", " app ", "a b", 3307, "", ""},
       V{"--check", "--silent", "-uapp", "-P3307", "--protocol=tcp", "-h127.0.0.1", "--databases",
         "a", "b"},
       V{}},
      {"mysql credential",
       {"mysql", "app", "a", 3307, "", "c1"},
       V{"--defaults-file=" + cnf, "--check", "--silent", "--databases", "a"},
       V{}},
      {"postgres default", {"postgres", "", "", 0, "", ""}, V{"-U", "postgres", "--all"}, V{}},
      {"postgres port, names, credential",
       {"postgresql", "qv", "x,y", 6432, "", "c1"},
       V{"-U", "qv", "-p", "6432", "-h", "127.0.0.1", "-d", "x", "-d", "y"},
       V{"PGPASSFILE=" + pgpass}},
  };
  for (const auto& c : cases) {
    auto line = dbCheckCommandLine(store, c.req);
    EXPECT_EQ(line.args, c.args) << c.what;
    EXPECT_EQ(line.extraEnvironment, c.env) << c.what;
  }
}

// The empty first entry of searchPath does not stop the search. A match on searchPath beats the
// fixed dirs. A file without execute bits (0644) is skipped and gives "". With searchPath emptied,
// the fixed dirs are used.
TEST(DBCheckTools, SearchPathFirstThenFixedDirectories) {
  TempDir a, b;
  a.write("pg_amcheck", "#!/bin/sh\n", 0755);
  b.write("pg_amcheck", "#!/bin/sh\n", 0755);
  b.write("mysqlcheck", "#!/bin/sh\n", 0644);  // not executable
  DBToolSearch s{.searchPath = ":" + b.path(), .dirs = {a.path()}};
  EXPECT_EQ(findDBTool({"pg_amcheck"}, s), b.file("pg_amcheck"));
  EXPECT_EQ(findDBTool({"mysqlcheck"}, s), "");
  s.searchPath = "";
  EXPECT_EQ(findDBTool({"pg_amcheck"}, s), a.file("pg_amcheck"));
}

// Each script plays the tool answering --version. The identity is accepted only when the banner
// names the expected tool. MariaDB banners, including mariadb-check's own name, pass only when
// acceptMariaDB is set. No output, a failing exit, or a flood of 600 lines is refused.
TEST(DBCheckTools, MySQLIdentityFromVersionTextAndPath) {
  TempDir tmp;
  struct Case {
    std::string what, script;
    bool acceptMariaDB, want;
  } cases[] = {
      {"mysql banner", "echo 'mysqlcheck  Ver 8.0.36 for Linux'", false, true},
      {"mariadb banner refused where not accepted",
       "echo 'mysqlcheck  Ver 2.7.4-MariaDB Distrib 10.11.6-MariaDB'", false, false},
      {"mariadb banner accepted on linux",
       "echo 'mysqlcheck  Ver 2.7.4-MariaDB Distrib 10.11.6-MariaDB'", true, true},
      {"mariadb-check own name", "echo 'mariadb-check  Ver 2.7.4-MariaDB'", true, true},
      {"another program", "echo 'mysqldump  Ver 8.0'", true, false},
      {"silent", "true", true, false},
      {"version fails", "echo 'mysqlcheck Ver 8'; exit 1", true, false},
      {"version floods",
       "i=0; while [ $i -lt 600 ]; do echo mysqlcheck-mysqlcheck; i=$((i+1)); done", true, false},
  };
  // Each script gets its own subdirectory, t0, t1 and so on, so no case overwrites another's file.
  int n = 0;
  for (const auto& c : cases) {
    std::string path =
        tmp.write("t" + std::to_string(n++) + "/mysqlcheck", "#!/bin/sh\n" + c.script + "\n", 0755);
    auto ctx = CommandContext::withTimeout(std::chrono::seconds(10));
    EXPECT_EQ(validMySQLToolIdentity(ctx, path, "mysqlcheck", c.acceptMariaDB), c.want) << c.what;
  }
  // A plain MySQL banner is still refused when the file sits under a directory named mariadb and
  // MariaDB is not accepted.
  std::string underMariaDB =
      tmp.write("mariadb/mysqlcheck", "#!/bin/sh\necho 'mysqlcheck Ver 8'\n", 0755);
  auto ctx = CommandContext::withTimeout(std::chrono::seconds(10));
  EXPECT_FALSE(validMySQLToolIdentity(ctx, underMariaDB, "mysqlcheck", false));
  // Mode 0757 makes the file writable by others, so it is refused even with acceptMariaDB set.
  std::string writable = tmp.write("open/mysqlcheck", "#!/bin/sh\necho 'mysqlcheck Ver 8'\n", 0757);
  EXPECT_FALSE(validMySQLToolIdentity(ctx, writable, "mysqlcheck", true));
}

// Runs pg_amcheck from the tools directory. A nonzero exit passes through unchanged. Output over
// the cap is cut to exactly `limit` bytes and sets truncated; for example, 17 bytes of output with
// limit 8 keeps "01234567". A child killed by a signal reports exit code 1 with a non-empty reason
// in stderr.
TEST(DBCheckRun, ExitCodesOutputCapsAndEnvironment) {
  TempDir tools, state;
  RecordingAuditSink audit;
  DBCredentialStore store(state.path(), audit);
  ASSERT_TRUE(store.persist("c1", "postgres", "u", 0, "pw"));
  ::setenv("PGPASSWORD", "leak", 1);
  struct Case {
    std::string what, script;
    size_t limit;
    int exitCode;
    std::string out, err;
    bool truncated;
  } cases[] = {
      {"clean", "echo ok", 100, 0, "ok\n", "", false},
      {"corruption exit", "echo 'damaged block' >&2; exit 2", 100, 2, "", "damaged block\n", false},
      {"capped", "echo 0123456789abcdef", 8, 0, "01234567", "", true},
      {"environment", "echo \"$PGPASSFILE|$PGPASSWORD|$*\"", 1000, 0,
       store.pathFor("c1", DBEngine::kPostgres) + "||-U u -d db1\n", "", false},
      {"killed", "kill -9 $$", 100, 1, "", "", false},
  };
  for (const auto& c : cases) {
    // Rewriting the script at the same path before each case makes every run pick up that case's
    // behaviour.
    tools.write("pg_amcheck", "#!/bin/sh\n" + c.script + "\n", 0755);
    DBCheckRequest req{"postgres", "u", "db1", 0, "", "c1"};
    // The same cap is passed for both output limits, and the fixed dirs are empty, so only the
    // tools directory is searched.
    auto r = executeDBCheck(CommandContext::withTimeout(std::chrono::seconds(10)), store, req,
                            c.limit, c.limit, {.searchPath = tools.path(), .dirs = {}});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
    EXPECT_EQ(r.stdoutText, c.out) << c.what;
    if (c.what == "killed") {
      EXPECT_FALSE(r.stderrText.empty()) << "the reason is kept";
    } else {
      EXPECT_EQ(r.stderrText, c.err) << c.what;
    }
    EXPECT_EQ(r.truncated, c.truncated) << c.what;
  }
  ::unsetenv("PGPASSWORD");

  // With no mysqlcheck in the tools directory, the result is exit code 127 and a fixed message in
  // stderr.
  auto missing = executeDBCheck(CommandContext::withTimeout(std::chrono::seconds(10)), store,
                                mysqlRequest(), 100, 100, {.searchPath = tools.path(), .dirs = {}});
  EXPECT_EQ(missing.exitCode, 127);
  EXPECT_EQ(missing.stderrText, "mysqlcheck not found on this host");

  // A mysqlcheck whose banner names another program counts as not found, with exit 127 and the
  // "verified" wording.
  tools.write("mysqlcheck", "#!/bin/sh\necho 'mysqldump Ver 8'\n", 0755);
  auto fake = executeDBCheck(CommandContext::withTimeout(std::chrono::seconds(10)), store,
                             mysqlRequest(), 100, 100, {.searchPath = tools.path(), .dirs = {}});
  EXPECT_EQ(fake.exitCode, 127);
  EXPECT_EQ(fake.stderrText, "verified MySQL mysqlcheck not found on this host");

  // mysqlcheck lists damaged tables but exits with 0.
  tools.write("mysqlcheck",
              "#!/bin/sh\ncase \"$1\" in --version) echo 'mysqlcheck Ver 8';; *) "
              "printf 'shop.items\\nerror    : Corrupt\\n';; esac\n",
              0755);
  // Damage reported in stdout is turned into kMySQLCheckDamageExit even though the tool itself
  // exited 0, and stdout is kept as it was.
  auto damaged = executeDBCheck(CommandContext::withTimeout(std::chrono::seconds(10)), store,
                                mysqlRequest(), 100, 100, {.searchPath = tools.path(), .dirs = {}});
  EXPECT_EQ(damaged.exitCode, kMySQLCheckDamageExit);
  EXPECT_EQ(damaged.stdoutText, "shop.items\nerror    : Corrupt\n");
}

}  // namespace
}  // namespace qv::dbtools
