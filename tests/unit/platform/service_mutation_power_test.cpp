// Service verbs and the power operations run fixed argument vectors only;
// a recording runner stands in for every program (never a real reboot or
// DNS flush).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <vector>

#include "platform/power.h"
#include "platform/service_manager.h"
#include "support/temp_dir.h"
#include "support/fakes/fake_runner.h"

namespace qv::platform {
namespace {

// Systemd runs systemctl with the verb, then -- to end option parsing, then the name; SysV runs
// service with the name and then the verb. Status and capitalised verbs are refused. So are names
// that begin with a dash or hold a space or semicolon, and none of these runs anything.
TEST(ServiceMutationTest, FixedArgumentVectorsPerBackEnd) {
  testing::TempDir noSystemd;
  struct Case {
    const char* what;
    bool systemd;
    std::string service;
    std::string verb;
    std::string wantCall;  // empty: refused without running anything
  };
  const Case cases[] = {
      {"systemd restart", true, "nginx", "restart", "systemctl restart -- nginx"},
      {"systemd cluster unit", true, "postgresql@15-main", "reload",
       "systemctl reload -- postgresql@15-main"},
      {"sysv start", false, "nginx", "start", "service nginx start"},
      {"sysv stop", false, "redis-server", "stop", "service redis-server stop"},
      {"verb outside the four", true, "nginx", "status", ""},
      {"verb in capitals", false, "nginx", "RESTART", ""},
      {"name that reads as an option", false, "--help", "restart", ""},
      {"name with a space", true, "nginx; reboot", "restart", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeRunner runner;
    // Refused cases answer an empty command line, which they never issue.
    runner.answer(c.wantCall, "done");
    // The SysV manager gets a systemdRunDir that does not exist and an empty temporary initDir, so
    // nothing on the host influences it.
    auto manager = c.systemd
                       ? makeSystemdServiceManager(runner)
                       : makeSysvServiceManager(runner, {.systemdRunDir = noSystemd.file("none"),
                                                         .initDir = noSystemd.path()});
    auto r = manager->mutate(c.service, c.verb);
    if (c.wantCall.empty()) {
      EXPECT_TRUE(runner.calls().empty());
      EXPECT_FALSE(r.ok);
    } else {
      EXPECT_EQ(runner.calls(), std::vector<std::string>{c.wantCall});
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.output, "done");
    }
  }
}

// A non-zero exit makes ok false while the program's output is still passed back.
TEST(ServiceMutationTest, FailedRunIsReportedNotOk) {
  testing::FakeRunner runner;
  runner.answer("systemctl restart -- nginx", "Job for nginx.service failed.", 1);
  auto r = makeSystemdServiceManager(runner)->mutate("nginx", "restart");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, "Job for nginx.service failed.");
}

// SysV status follows LSB exit codes: 0 means running, 1 and 3 mean stopped, and 4 means unknown.
// A run that did not complete is unknown whatever its code. The systemd manager answers nullopt
// without starting any program.
TEST(ServiceMutationTest, SysvStatusAnswersByLsbExitCode) {
  testing::TempDir noSystemd;
  struct Case {
    int exitCode;
    bool completed;
    std::optional<bool> want;
  };
  const Case cases[] = {{0, true, true},
                        {3, true, false},
                        {1, true, false},
                        {4, true, std::nullopt},
                        {0, false, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exitCode);
    testing::FakeRunner runner;
    // The last two arguments are the exit code and whether the run completed.
    runner.answer("service mariadb status", "", c.exitCode, c.completed);
    auto manager = makeSysvServiceManager(
        runner, {.systemdRunDir = noSystemd.file("none"), .initDir = noSystemd.path()});
    EXPECT_EQ(manager->queryRunning("mariadb"), c.want);
  }
  testing::FakeRunner runner;
  EXPECT_EQ(makeSystemdServiceManager(runner)->queryRunning("nginx"), std::nullopt);
  EXPECT_TRUE(runner.calls().empty());
}

// Builds a Linux power object over a temporary tree: executable tools under bin, one proc entry
// per named process, and a systemd directory only for systemd hosts. The later hook records each
// delay and task instead of scheduling it, so a test runs deferred work by hand.
struct PowerFixture {
  testing::TempDir dir;
  testing::FakeRunner runner;
  std::vector<std::function<void()>> deferred;
  std::vector<std::chrono::milliseconds> delays;

  std::unique_ptr<Power> make(bool systemd, std::vector<std::string> tools,
                              std::vector<std::string> processes = {}) {
    std::string bin = dir.path() + "/bin";
    ::mkdir(bin.c_str(), 0755);
    for (const auto& t : tools) dir.write("bin/" + t, "#!/bin/sh\nexit 0\n", 0755);
    std::string proc = dir.path() + "/proc";
    ::mkdir(proc.c_str(), 0755);
    // Process ids are handed out from 100 upward, one per name, in list order.
    int pid = 100;
    for (const auto& p : processes) dir.write("proc/" + std::to_string(pid++) + "/comm", p + "\n");
    std::string run = dir.path() + "/systemd";
    if (systemd) ::mkdir(run.c_str(), 0755);
    PowerHooks hooks;
    // Captures this, so the fixture must outlive the Power object and any task it defers.
    hooks.later = [this](std::chrono::milliseconds d, std::function<void()> task) {
      delays.push_back(d);
      deferred.push_back(std::move(task));
    };
    // Tools are looked up in searchPath, which is why reboot calls carry the temporary bin path.
    return makeLinuxPower(runner, {.systemdRunDir = run, .procRoot = proc, .searchPath = bin},
                          hooks);
  }
};

// reboot answers ok at once and defers the command by 5000 ms; running the recorded task plays the
// part of the timer firing. A systemd host uses systemctl reboot, a SysV host shutdown -r now.
TEST(PowerTest, RebootIsAnsweredFirstAndRunsFiveSecondsLater) {
  struct Case {
    const char* what;
    bool systemd;
    std::string tool;
    std::string wantCall;
  };
  const Case cases[] = {
      {"systemd host", true, "systemctl", "/bin/systemctl reboot"},
      {"SysV host", false, "shutdown", "/bin/shutdown -r now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PowerFixture f;
    auto power = f.make(c.systemd, {c.tool});
    auto r = power->reboot();
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(f.runner.calls().empty()) << "nothing may run before the answer is out";
    ASSERT_EQ(f.deferred.size(), 1u);
    EXPECT_EQ(f.delays[0], std::chrono::milliseconds(5000));
    f.deferred[0]();
    EXPECT_EQ(f.runner.calls(), std::vector<std::string>{f.dir.path() + c.wantCall});
  }
}

// The reboot program is chosen by init kind and checked for before anything is deferred.
TEST(PowerTest, RebootWithoutItsProgramIsRefusedUpFront) {
  PowerFixture f;
  auto power = f.make(false, {"systemctl"});  // SysV host, but only systemctl present
  auto r = power->reboot();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.output, kRebootToolMissing);
  EXPECT_TRUE(f.deferred.empty());
}

// The resolver daemon is preferred over nscd whatever the process order. It is matched by its comm
// name, which the kernel cuts to 15 characters. These commands are issued by bare name, unlike
// reboot.
TEST(PowerTest, DnsFlushFollowsTheRunningCacheService) {
  struct Case {
    const char* what;
    std::vector<std::string> processes;
    std::string wantCall;  // empty: not ok, nothing runs
  };
  const Case cases[] = {
      {"systemd-resolved (comm cut at 15)", {"sshd", "systemd-resolve"}, "resolvectl flush-caches"},
      {"resolved before nscd", {"nscd", "systemd-resolve"}, "resolvectl flush-caches"},
      {"nscd only", {"nscd"}, "nscd -i hosts"},
      {"no cache service", {"sshd", "nginx"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PowerFixture f;
    auto power = f.make(false, {}, c.processes);
    if (!c.wantCall.empty()) f.runner.answer(c.wantCall, "");
    auto r = power->flushDns();
    if (c.wantCall.empty()) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.output, kNoDnsCacheService);
      EXPECT_TRUE(f.runner.calls().empty());
    } else {
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(f.runner.calls(), std::vector<std::string>{c.wantCall});
    }
  }
}

}  // namespace
}  // namespace qv::platform
