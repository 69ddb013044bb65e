/*
 * Checks how a database server binary is recognised from its --version text, and how
 * MysqlServerIdentity caches that verdict. The identity gets candidate paths, runs the first one
 * present through FakeRunner, and keeps the verdict for a day while the file stays unchanged.
 * FakeClock moves time forward.
 */
#include "metrics/mysql_identity.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/fakes/fake_runner.h"

namespace qv {
namespace {

TEST(MysqlVersionTextTest, MysqlAndMariadbServersOnly) {
  struct Case {
    const char* text;
    bool server;
  };
  // Only server binaries count; the client's "Distrib" version line is refused.
  std::vector<Case> cases = {
      {"/usr/sbin/mysqld  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)", true},
      {"/usr/sbin/mariadbd  Ver 10.11.6-MariaDB-0+deb12u1 for debian-linux-gnu on x86_64 (Debian 12)", true},
      {"mysql  Ver 15.1 Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)", false},  // the client
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mysqlServerVersionText(c.text), c.server) << c.text;
}

TEST(MysqlIdentityTest, VerdictKeptForADayWhileTheFileIsUnchanged) {
  qv::testing::TempDir dir;
  std::string server = dir.write("mariadbd", "#!/bin/sh\n", 0755);
  testing::FakeRunner runner;
  runner.answer(server + " --version", "/usr/sbin/mariadbd  Ver 10.11.6-MariaDB for debian-linux-gnu\n");
  qv::testing::FakeClock clock;
  // The absent path is skipped, and the repeated server path does not cause a second run.
  MysqlServerIdentity identity(runner, clock, {dir.file("absent"), server, server});
  // A MariaDB server is reported as kind "mysql".
  EXPECT_EQ(identity.installedDatabaseServerKind(), "mysql");
  EXPECT_EQ(identity.installedDatabaseServerKind(), "mysql");
  EXPECT_EQ(runner.calls().size(), 1u) << "the receipt answers the second time";
  clock.advance(std::chrono::hours(24));
  EXPECT_EQ(identity.installedDatabaseServerKind(), "mysql");
  EXPECT_EQ(runner.calls().size(), 2u) << "a day later it is tested again";
  // Rewriting the file changes it, so the stored verdict no longer applies.
  dir.write("mariadbd", "#!/bin/sh\n# replaced\n", 0755);
  EXPECT_EQ(identity.installedDatabaseServerKind(), "mysql");
  EXPECT_EQ(runner.calls().size(), 3u) << "a changed file is tested again";
}

TEST(MysqlIdentityTest, TimedOutTestIsNotCachedAndUntrustedFilesNeverRun) {
  qv::testing::TempDir dir;
  std::string server = dir.write("mysqld", "#!/bin/sh\n", 0755);
  testing::FakeRunner runner;
  // The answer marks the run as not finished in time, with exit status -1.
  runner.answer(server + " --version", "", -1, false);  // deadline passed
  qv::testing::FakeClock clock;
  MysqlServerIdentity identity(runner, clock, {server});
  EXPECT_EQ(identity.installedDatabaseServerKind(), "");
  EXPECT_EQ(identity.installedDatabaseServerKind(), "");
  // Each call runs the test again, since a timed-out result is not kept.
  EXPECT_EQ(runner.calls().size(), 2u);

  // Mode 0777 lets any user change the file.
  std::string writable = dir.write("open/mysqld", "#!/bin/sh\n", 0777);
  testing::FakeRunner never;
  MysqlServerIdentity untrusted(never, clock, {writable});
  EXPECT_EQ(untrusted.installedDatabaseServerKind(), "");
  EXPECT_TRUE(never.calls().empty()) << "a file others can change is not run";
}

}  // namespace
}  // namespace qv
