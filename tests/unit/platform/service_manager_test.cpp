/*
 * Exercises the service-manager layer with canned systemctl output, temporary directory trees and
 * a fake runner that answers whole command lines and records each call. The unit-list parsers are
 * checked directly. The managers are then built through the factories and asked to list services,
 * query one service or run a verb on it. In these tests a missing systemdRunDir, or scriptsDirect
 * set, yields the SysV manager, which either reads pid files under runDir and procRoot or runs
 * each init script itself. A FakeRunner must be answered before the manager issues the command,
 * and calls() then shows which programs ran, in order.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "core/runners.h"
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

// Columns are unit name, file state and preset. The disabled unit still counts as installed, while
// the template ending in @.service and the socket entry are expected to be dropped, leaving three
// names with the suffix removed.
constexpr std::string_view kUnitFiles =
    "nginx.service                          enabled         enabled\n"
    "postgresql.service                     enabled         enabled\n"
    "postgresql@.service                    indirect        enabled\n"
    "tailscaled.service                     disabled        enabled\n"
    "ssh.socket                             enabled         enabled\n";

// Rows keep listing order and lose the .service suffix. The running flag follows the active column
// rather than the sub-state: the row that is active but exited is expected to be running, while
// the inactive row and the failed row are not.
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

// Both listings are merged. A unit found only among the unit files appears as not running, a
// loaded instance with no unit file of its own comes in from list-units, and the not-found unit
// stays out.
TEST(SystemdListingTest, InstalledButNotLoadedUnitsCountAndIncompleteListingsSay) {
  testing::FakeRunner runner;
  runner.answer("systemctl list-unit-files --type=service --plain --no-legend --no-pager", std::string(kUnitFiles));
  runner.answer("systemctl list-units --type=service --all --plain --no-legend --no-pager --full",
                std::string(kUnitList));
  auto mgr = makeSystemdServiceManager(runner);
  EXPECT_EQ(mgr->name(), "systemd");
  auto listing = mgr->listServices();
  EXPECT_TRUE(listing.complete);
  // Collecting into a map ignores order and would fold a repeated name, so this checks only the
  // set of names and their flags.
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
  // The same command now answers with exit status 1 but the same text, so the services are still
  // parsed while complete turns false.
  auto failed = mgr->listServices();
  EXPECT_FALSE(failed.complete);
  EXPECT_FALSE(failed.services.empty());
}

// Without systemd, the listing takes each executable in initDir and judges its state from pid
// files. The script whose pid file names a live process with a matching comm is running. A pid
// file holding no number, or one whose pid has no proc entry, gives a known stopped state. A
// script with no pid file at all has unknown state.
TEST(SysvListingTest, ScriptsArePidFilesGiveState) {
  qv::testing::TempDir dir;
  // The text files and the package-manager leftover are executable too, yet none of them is
  // expected in the listing.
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
  // Pointing systemdRunDir at a path that does not exist is what makes makeServiceManager choose
  // the SysV back end here.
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
  // A missing init directory still yields a manager, but its listing must report complete as false
  // instead of returning a silently empty list.
  EXPECT_FALSE(makeSysvServiceManager(runner, paths)->listServices().complete);
}

// QVWARDEN_INIT_DIR: an init directory of stand-in scripts, run directly.
struct DirectInitDir {
  qv::testing::TempDir dir;
  ServiceManagerPaths paths;
  // Absolute path of the script directory; expected command lines are built from it and scriptSafe
  // compares against it.
  std::string scripts;

  DirectInitDir() {
    scripts = dir.file("init.d");
    for (auto name : {"mariadb", "nginx", "redis-server", "unsafe"}) {
      dir.write(std::string("init.d/") + name, "#!/bin/sh\n", 0755);
    }
    ::mkdir(dir.file("systemd").c_str(), 0755);  // a systemd host all the same
    // Pid files that would tell otherwise are not read.
    dir.write("proc/4242/comm", "redis-server\n");
    dir.write("run/redis-server.pid", "4242\n");
    // Designated initializers must follow the field order of ServiceManagerPaths. The scriptSafe
    // lambda captures this, so the fixture must stay where it was built: a copy would keep
    // comparing against the original's scripts member.
    paths = {.systemdRunDir = dir.file("systemd"),
             .initDir = scripts,
             .runDir = dir.file("run"),
             .procRoot = dir.file("proc"),
             .scriptsDirect = true,
             .scriptSafe = [this](const std::string& p) { return p != scripts + "/unsafe"; }};
  }
};

// An unset or empty QVWARDEN_INIT_DIR keeps /etc/init.d without direct mode. Any other value,
// relative included, becomes initDir with scriptsDirect on. runDir is /run in every case, and the
// check passed in is kept only in direct mode. The variable's prior state is restored afterwards.
TEST(DirectInitDirTest, EnvironmentNamesTheDirectory) {
  const char* was = std::getenv("QVWARDEN_INIT_DIR");
  // Copied at once because the pointer getenv returned may no longer be valid after setenv or
  // unsetenv changes the variable.
  std::string saved = was != nullptr ? was : "";
  struct Case {
    const char* value;  // nullptr: unset
    bool direct;
    std::string initDir;
  };
  const Case cases[] = {{nullptr, false, "/etc/init.d"},
                        {"", false, "/etc/init.d"},
                        {"/srv/test/init.d", true, "/srv/test/init.d"},
                        {"relative/init.d", true, "relative/init.d"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value == nullptr) {
      ::unsetenv("QVWARDEN_INIT_DIR");
    } else {
      ::setenv("QVWARDEN_INIT_DIR", c.value, 1);
    }
    auto paths = ServiceManagerPaths::fromEnvironment([](const std::string&) { return true; });
    EXPECT_EQ(paths.scriptsDirect, c.direct);
    EXPECT_EQ(paths.initDir, c.initDir);
    EXPECT_EQ(paths.runDir, "/run");
    EXPECT_EQ(static_cast<bool>(paths.scriptSafe), c.direct);
  }
  if (was != nullptr) {
    ::setenv("QVWARDEN_INIT_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("QVWARDEN_INIT_DIR");
  }
}

// In direct mode each script's status exit code decides: 0 means running, 3 means known stopped
// and 4 means unknown. The pid file claiming a running process is ignored. The script refused by
// scriptSafe is listed with unknown state and never executed, so queryRunning also returns nullopt
// for it.
TEST(DirectInitDirTest, StatesComeFromEachSafeScript) {
  DirectInitDir f;
  testing::FakeRunner runner;
  runner.answer(f.scripts + "/mariadb status", "", 4);  // says nothing
  runner.answer(f.scripts + "/nginx status", "running", 0);
  runner.answer(f.scripts + "/redis-server status", "stopped", 3);
  auto mgr = makeServiceManager(runner, f.paths);
  EXPECT_EQ(mgr->name(), "sysv");
  auto listing = mgr->listServices();
  EXPECT_TRUE(listing.complete);
  struct Want {
    std::string name;
    bool running;
    bool known;
  };
  const std::vector<Want> want = {{"mariadb", false, false},
                                  {"nginx", true, true},
                                  {"redis-server", false, true},
                                  {"unsafe", false, false}};
  ASSERT_EQ(listing.services.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(listing.services[i].name, want[i].name);
    EXPECT_EQ(listing.services[i].running, want[i].running) << want[i].name;
    EXPECT_EQ(listing.services[i].stateKnown, want[i].known) << want[i].name;
  }
  // Calls come in name order, matching the listing.
  EXPECT_EQ(runner.calls(), (std::vector<std::string>{f.scripts + "/mariadb status",
                                                      f.scripts + "/nginx status",
                                                      f.scripts + "/redis-server status"}))
      << "the unsafe script is never run";
  EXPECT_EQ(mgr->queryRunning("unsafe"), std::nullopt);
}

// Each case builds a fresh fixture and manager and runs one verb. A refusal must leave the runner
// untouched and return a fixed message. The check fails for a missing file because it asks access
// for X_OK, and a null check refuses every script. A relative initDir, the status verb and a name
// containing a path each get their own message.
TEST(DirectInitDirTest, VerbsRunTheScriptItself) {
  struct Case {
    const char* what;
    std::string service;
    std::string verb;
    bool relative;
    bool noCheck;
    std::string wantCall;  // empty: refused without running anything
    std::string wantText;
  };
  const Case cases[] = {
      {"restart", "nginx", "restart", false, false, "/nginx restart", "done"},
      {"start", "redis-server", "start", false, false, "/redis-server start", "done"},
      {"unsafe script", "unsafe", "restart", false, false, "", std::string(kInitScriptUnsafe)},
      {"missing script", "apache2", "start", false, false, "", std::string(kInitScriptUnsafe)},
      {"no safety check given", "nginx", "restart", false, true, "", std::string(kInitScriptUnsafe)},
      {"relative directory", "nginx", "restart", true, false, "", std::string(kInitDirNotAbsolute)},
      {"verb outside the four", "nginx", "status", false, false, "", std::string(kServiceVerbRefused)},
      {"name with a path", "../nginx", "restart", false, false, "", std::string(kServiceNameRefused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DirectInitDir f;
    // The stand-in check accepts any existing path but "unsafe".
    f.paths.scriptSafe = [&f](const std::string& p) {
      return p != f.scripts + "/unsafe" && ::access(p.c_str(), X_OK) == 0;
    };
    if (c.noCheck) f.paths.scriptSafe = nullptr;
    if (c.relative) f.paths.initDir = "init.d";
    testing::FakeRunner runner;
    if (!c.wantCall.empty()) runner.answer(f.scripts + c.wantCall, "done");
    auto mgr = makeServiceManager(runner, f.paths);
    auto r = mgr->mutate(c.service, c.verb);
    EXPECT_EQ(r.output, c.wantText);
    if (c.wantCall.empty()) {
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(runner.calls().empty());
    } else {
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(runner.calls(), std::vector<std::string>{f.scripts + c.wantCall});
    }
    // A relative initDir also blocks the listing: it is marked incomplete and still runs nothing.
    if (c.relative) {
      EXPECT_FALSE(mgr->listServices().complete);
      EXPECT_TRUE(runner.calls().empty());
    }
  }
}

// The real runner and toolExecutionSafe: a script others may change is never run.
TEST(DirectInitDirTest, RealScriptsWithTheToolCheck) {
  qv::testing::TempDir dir;
  std::string marker = dir.file("ran");
  // Each run appends the script path as invoked and its verb to the marker file; status exits 3
  // and restart prints restarted.
  std::string body = "#!/bin/sh\necho \"$0 $1\" >>" + marker +
                     "\ncase $1 in status) exit 3 ;; restart) echo restarted ;; esac\n";
  std::string safe = dir.write("init.d/nginx", body, 0755);
  std::string shared = dir.write("init.d/redis-server", body, 0755);
  ::chmod(shared.c_str(), 0775);
  SystemCommandRunner runner;
  auto mgr = makeServiceManager(
      runner, {.initDir = dir.file("init.d"), .scriptsDirect = true, .scriptSafe = toolExecutionSafe});
  auto listing = mgr->listServices();
  ASSERT_EQ(listing.services.size(), 2u);
  EXPECT_TRUE(listing.services[0].stateKnown);
  // Exit status 3 from status gives a known, stopped state for the first script in name order.
  EXPECT_FALSE(listing.services[0].running);
  EXPECT_FALSE(listing.services[1].stateKnown);
  auto restarted = mgr->mutate("nginx", "restart");
  EXPECT_TRUE(restarted.ok);
  EXPECT_EQ(restarted.output, "restarted");
  auto refused = mgr->mutate("redis-server", "restart");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.output, kInitScriptUnsafe);
  // The marker shows that only the first script ran, once for the listing's status and once for
  // restart, with $0 equal to the path that write returned.
  EXPECT_EQ(qv::testing::readWholeFile(marker), safe + " status\n" + safe + " restart\n");
}

// Names made of letters, digits and @ . - : + _ pass. Empty names, a leading dash or dot,
// whitespace, semicolons, slashes and shell substitution fail.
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
