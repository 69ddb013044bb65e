#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "support/fakes/fake_runner.h"
#include "support/temp_dir.h"

namespace qv::platform {
namespace {

// Recorded from systemd 252 (Debian 12) with --plain --no-legend --full.
constexpr std::string_view kUnitList =
    "nginx.service                          loaded    active   running High performance web server\n"
    "redis-server.service                   loaded    inactive dead    Advanced key-value store\n"
    "\xe2\x97\x8f mariadb.service           loaded    failed   failed  MariaDB 10.11.6 database server\n"
    "postgresql@15-main.service             loaded    active   running PostgreSQL Cluster 15-main\n"
    "postgresql.service                     loaded    active   exited  PostgreSQL RDBMS\n"
    "apache2.service                        not-found inactive dead    apache2.service\n"
    "ssh.socket                             loaded    active   listening OpenBSD Secure Shell server socket\n"
    "nginx.service                          loaded    inactive dead    duplicate row\n"
    "garbage\n";

constexpr std::string_view kUnitFiles =
    "nginx.service                          enabled         enabled\n"
    "postgresql.service                     enabled         enabled\n"
    "postgresql@.service                    indirect        enabled\n"
    "tailscaled.service                     disabled        enabled\n"
    "ssh.socket                             enabled         enabled\n";

TEST(SystemdListingTest, UnitListRows) {
  auto rows = parseSystemdUnitList(kUnitList);
  struct Want {
    std::string name;
    bool running;
  };
  // not-found units, other unit kinds, a repeated unit and short lines are dropped;
  // the bullet of a failed unit does not hide it.
  std::vector<Want> want = {{"nginx", true},
                            {"redis-server", false},
                            {"mariadb", false},
                            {"postgresql@15-main", true},
                            {"postgresql", true}};
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rows[i].name, want[i].name) << i;
    EXPECT_EQ(rows[i].running, want[i].running) << want[i].name;
  }
}

TEST(SystemdListingTest, UnitFilesSkipTemplatesAndOtherKinds) {
  EXPECT_EQ(parseSystemdUnitFiles(kUnitFiles), (std::vector<std::string>{"nginx", "postgresql", "tailscaled"}));
}

TEST(SystemdListingTest, InstalledButNotLoadedUnitsCountAndIncompleteListingsSay) {
  testing::FakeRunner runner;
  runner.answer("systemctl list-unit-files --type=service --plain --no-legend --no-pager", std::string(kUnitFiles));
  runner.answer("systemctl list-units --type=service --all --plain --no-legend --no-pager --full",
                std::string(kUnitList));
  auto mgr = makeSystemdServiceManager(runner);
  EXPECT_EQ(mgr->name(), "systemd");
  auto listing = mgr->listServices();
  EXPECT_TRUE(listing.complete);
  std::map<std::string, bool> got;
  for (const auto& s : listing.services) got[s.name] = s.running;
  EXPECT_EQ(got, (std::map<std::string, bool>{{"nginx", true},
                                              {"postgresql", true},
                                              {"tailscaled", false},
                                              {"redis-server", false},
                                              {"mariadb", false},
                                              {"postgresql@15-main", true}}));

  // A listing that ran but failed is still read, and marked incomplete.
  runner.answer("systemctl list-units --type=service --all --plain --no-legend --no-pager --full",
                std::string(kUnitList), 1);
  auto failed = mgr->listServices();
  EXPECT_FALSE(failed.complete);
  EXPECT_FALSE(failed.services.empty());
}

TEST(SysvListingTest, ScriptsArePidFilesGiveState) {
  qv::testing::TempDir dir;
  for (auto name : {"nginx", "redis-server", "postgresql", "procps", "README", "skeleton", "old.dpkg-old"}) {
    dir.write(std::string("init.d/") + name, "#!/bin/sh\n", 0755);
  }
  dir.write("init.d/notexec", "#!/bin/sh\n", 0644);
  dir.write("proc/4242/comm", "nginx\n");
  dir.write("run/nginx.pid", "4242\n");                     // alive
  dir.write("run/redis/redis-server.pid", "999999\n");      // not our name's directory: ignored
  dir.write("run/redis-server/redis-server.pid", "7777\n");  // stale
  dir.write("run/postgresql/15-main.pid", "junk\n");         // unreadable number: stale
  ServiceManagerPaths paths;
  paths.systemdRunDir = dir.file("no-systemd");
  paths.initDir = dir.file("init.d");
  paths.runDir = dir.file("run");
  paths.procRoot = dir.file("proc");
  testing::FakeRunner runner;
  auto mgr = makeServiceManager(runner, paths);
  EXPECT_EQ(mgr->name(), "sysv");
  auto listing = mgr->listServices();
  EXPECT_TRUE(listing.complete);
  struct Want {
    std::string name;
    bool running;
    bool known;
  };
  std::vector<Want> want = {
      {"nginx", true, true}, {"postgresql", false, true}, {"procps", false, false}, {"redis-server", false, true}};
  ASSERT_EQ(listing.services.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(listing.services[i].name, want[i].name);
    EXPECT_EQ(listing.services[i].running, want[i].running) << want[i].name;
    EXPECT_EQ(listing.services[i].stateKnown, want[i].known) << want[i].name;
  }
  EXPECT_TRUE(runner.calls().empty()) << "the listing starts no program";

  paths.initDir = dir.file("missing");
  EXPECT_FALSE(makeSysvServiceManager(runner, paths)->listServices().complete);
}

TEST(ServiceNameTest, OnlyPlainNamesPass) {
  for (auto ok : {"nginx", "postgresql@15-main", "php8.2-fpm", "systemd-journald", "a:b+c_d"}) {
    EXPECT_TRUE(plausibleServiceName(ok)) << ok;
  }
  for (auto bad : {"", "-nginx", ".hidden", "a b", "x;rm", "a/b", "$(x)"}) {
    EXPECT_FALSE(plausibleServiceName(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::platform
