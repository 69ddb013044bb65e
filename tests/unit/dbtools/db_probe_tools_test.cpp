/*
 * Exercises the database probe helpers. run3 runs a tool under a time limit, captures both output
 * streams, refuses tools it cannot verify, and hands the tool a reduced environment. mysqlClient
 * and pgIsReady choose a client binary by searching a colon-separated path first and then a list
 * of full paths. Each test writes small shell scripts into a temporary directory and checks either
 * the ToolRun fields or the path that was chosen.
 */
#include "dbtools/db_probe_tools.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/text.h"
#include "support/temp_dir.h"

namespace qv::dbtools {
namespace {

using namespace std::chrono_literals;
using qv::testing::TempDir;

// Writes an owner-only executable (mode 0700) shell script with the given body and returns its
// full path, which the tests pass to run3 or expect back from a search.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  return dir.write(name, "#!/bin/sh\n" + body + "\n", 0700);
}

// The success case expects "out \n\nerr", which is stdout " out \n" and stderr "err\n" joined by a
// newline and trimmed only at the two ends. ok requires both exit status 0 and an unlimited run:
// the capture case exits 0 yet is not ok.
TEST(ProbeToolRun, OutputIsBothStreamsTrimmedAndOkOnlyForAClean0) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds limit;
    std::string output;  // checked when not empty
    bool ok;
    bool limited;
    int exitCode;
  };
  // In "limit expired" the 300 ms limit ends a five-second sleep. In "capture cut" 70000 bytes of
  // output exceed what is captured, so limited is set although the script exits cleanly.
  const Case cases[] = {
      {"success", "echo ' out '; echo err >&2", 5000ms, "out \n\nerr", true, false, 0},
      {"exit status", "echo 'no response'; exit 3", 5000ms, "no response", false, false, 3},
      {"limit expired", "echo started; exec sleep 5", 300ms, "", false, true, -1},
      {"capture cut", "head -c 70000 /dev/zero | tr '\\\\0' x", 5000ms, "", false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script name comes from the case's index in the array, for example "t-2" for the third
    // case, so every case runs its own file.
    ToolRun run =
        run3(script(dir, std::string("t-") + std::to_string(&c - cases), c.body), {}, c.limit);
    EXPECT_TRUE(run.started);
    if (!c.output.empty()) {
      EXPECT_EQ(run.output, c.output);
    }
    EXPECT_EQ(run.ok, c.ok);
    EXPECT_EQ(run.limited, c.limited);
    // A negative exitCode marks a case whose status is not checked, because a run stopped at its
    // limit has no exit status worth comparing.
    if (c.exitCode >= 0) {
      EXPECT_EQ(run.exitCode, c.exitCode);
    }
  }
}

// A tool inside a 0777 directory is refused before it starts, and the marker file proves its body
// never ran. A path with no file behind it is also never started.
TEST(ProbeToolRun, AnUntrustedToolIsNeverRun) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("open"));
  ::chmod(dir.file("open").c_str(), 0777);
  const std::string marker = dir.file("ran");
  std::string tool = script(dir, "open/mysql", "touch " + marker);
  ToolRun run = run3(tool, {});
  EXPECT_FALSE(run.started);
  EXPECT_FALSE(run.ok);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(run3(dir.file("missing"), {}).started);
}

TEST(ProbeToolRun, TheToolGetsTheReducedEnvironment) {
  TempDir dir;
  ::setenv("QVWARDEN_TOKEN", "secret-token", 1);
  ::setenv("MYSQL_PWD", "secret-pwd", 1);
  ToolRun run = run3(script(dir, "env", "env"), {});
  ::unsetenv("QVWARDEN_TOKEN");
  ::unsetenv("MYSQL_PWD");
  // On failure the assertion prints the captured output, which helps show why the env script did
  // not succeed.
  ASSERT_TRUE(run.ok) << run.output;
  EXPECT_FALSE(containsText(run.output, "QVWARDEN_"));
  EXPECT_FALSE(containsText(run.output, "secret"));
  EXPECT_TRUE(containsText(run.output, "PATH="));
}

// A script counts only if its version line identifies a MySQL or MariaDB client, even when that
// line begins with a full path. The order is mysql on the path, then mariadb on the path, then the
// listed paths; an impostor is skipped and the search moves on.
TEST(ProbeTools, TheMySQLClientMustProveItsIdentityUnderEitherName) {
  const std::string mariadb = "echo 'mariadb  Ver 15.1 Distrib 10.11.19-MariaDB, for debian'";
  const std::string mysql = "echo 'mysql  Ver 8.0.36 for Linux on x86_64 (MySQL Community)'";
  const std::string impostor = "echo 'not a database client'";
  struct Case {
    const char* name;
    std::string mysqlBody;    // on the search path; empty: absent
    std::string mariadbBody;  // on the search path; empty: absent
    std::string listedBody;   // a listed full path; empty: absent
    std::string found;        // "mysql", "mariadb", "listed" or ""
  };
  const Case cases[] = {
      {"mysql on the path", mysql, mariadb, "", "mysql"},
      {"MariaDB's client as mysql", mariadb, "", "", "mysql"},
      {"only the mariadb name", "", mariadb, "", "mariadb"},
      {"mariadb run by its full path", "",
       "echo '/usr/bin/mariadb  Ver 15.1 Distrib 10.11.19-MariaDB, for debian'", "", "mariadb"},
      {"an impostor mysql, then mariadb", impostor, mariadb, "", "mariadb"},
      {"nothing on the path, a listed path", "", "", mysql, "listed"},
      {"impostors only", impostor, impostor, impostor, ""},
      {"nothing at all", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.file("bin"));
    if (!c.mysqlBody.empty()) script(dir, "bin/mysql", c.mysqlBody);
    if (!c.mariadbBody.empty()) script(dir, "bin/mariadb", c.mariadbBody);
    if (!c.listedBody.empty()) script(dir, "opt/mysql", c.listedBody);
    // The search path has empty entries around its single real directory, and the first listed
    // path does not exist, so both must be passed over.
    ProbeToolSearch search{"::" + dir.file("bin") + ":",
                           {dir.file("nowhere/mysql"), dir.file("opt/mysql")}};
    // Turns the case's found tag into the expected full path: "listed" maps to the listed file, an
    // empty tag to "", and a name to that file under bin.
    std::string want = c.found == "listed" ? dir.file("opt/mysql")
                       : c.found.empty()   ? ""
                                           : dir.file("bin/" + c.found);
    EXPECT_EQ(mysqlClient(search), want);
  }
}

// The order of steps matters. With nothing present the result is empty; the listed copy is found
// once it exists; a later copy on the search path then wins over it.
TEST(ProbeTools, PgIsReadyOnThePathThenTheListedPaths) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("bin"));
  std::filesystem::create_directories(dir.file("lib/15/bin"));
  ProbeToolSearch search{dir.file("bin"),
                         {dir.file("nowhere/pg_isready"), dir.file("lib/15/bin/pg_isready")}};
  EXPECT_EQ(pgIsReady(search), "");
  std::string listed = script(dir, "lib/15/bin/pg_isready", "exit 0");
  EXPECT_EQ(pgIsReady(search), listed);
  std::string onPath = script(dir, "bin/pg_isready", "exit 0");
  EXPECT_EQ(pgIsReady(search), onPath);
}

}  // namespace
}  // namespace qv::dbtools
