// Crash loops on a real systemd host, read from its journal by the packaged
// agent: a unit that exits non-zero under Restart=always and one that dies
// of SIGSEGV each raise one critical event and show in "/watchdog"; fixed,
// once the ten-minute window holds no failure of theirs, each raises one
// warning. It
// waits the window out (label slow). The core of the second goes where this
// machine's kernel sends cores (its core_pattern is the machine's, not the
// container's), so it is seen by its unit's failures, as any crashing unit is.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "hosts/packaged_host.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

// Every unit fails about 1 s after its start and is started again 2 s later:
// under systemd's default start limit (5 starts in 10 s).
const char* const kUnits[][2] = {
    {"qv-crashloop", "/bin/sh -c 'sleep 1; exit 3'"},
    {"qv-segfault", "/bin/sh -c 'sleep 1; kill -SEGV $$$$'"},  // systemd makes "$$" of "$$$$"
};

std::string unitFile(const std::string& execStart) {
  return "[Service]\nExecStart=" + execStart +
         "\nRestart=always\nRestartSec=2\nLimitCORE=infinity\n";
}

size_t countEvents(const std::vector<Json>& events, const std::string& kind,
                   const std::string& detailStart) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Json& e) {
    return e.value("kind", "") == kind && e.value("detail", "").starts_with(detailStart);
  }));
}

using CrashLoopsOnSystemd = PackagedHostTest;

TEST_F(CrashLoopsOnSystemd, OneCriticalEventPerLoopAndOneWarningOnceFixed) {
  SystemdHost& host = this->host();

  auto writeUnits = [&](bool fixed) {
    std::string shell = "set -e\n";
    for (const auto& [name, exec] : kUnits) {
      shell += "cat > /etc/systemd/system/" + std::string(name) + ".service <<'UNIT'\n" +
               unitFile(fixed ? "/bin/sleep infinity" : exec) + "UNIT\n";
    }
    shell += "systemctl daemon-reload; systemctl restart qv-crashloop qv-segfault";
    ProcessResult r = host.run(shell);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  };
  writeUnits(false);
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& [name, exec] : kUnits) {
          if (std::stoi("0" + packaged->unitProperty(name, "NRestarts")) < 4) return false;
        }
        return true;
      },
      std::chrono::seconds(60)));

  // Fixed before the agent looks, so that the window's end is known: the
  // agent looks at its start and every five minutes after, and the one ten
  // minutes after this start finds the window clear of failures. (The events
  // live in the agent's memory, so it must not be started again meanwhile.)
  writeUnits(true);
  ASSERT_EQ(host.run("systemctl restart qvwarden").status, 0);
  Json status;
  ASSERT_TRUE(eventually(
      [&] {
        status = packaged->ctl().request("GET", "/watchdog");
        std::vector<std::string> keys;
        for (const auto& loop : status["lockupStatus"].value("crashLoops", Json::array()))
          keys.push_back(loop.value("key", ""));
        return std::count(keys.begin(), keys.end(), "systemd-service:qv-crashloop") == 1 &&
               std::count(keys.begin(), keys.end(), "systemd-service:qv-segfault") == 1;
      },
      std::chrono::seconds(60)))
      << status;
  std::vector<Json> events = packaged->ctl().events();
  for (const auto& [name, exec] : kUnits) {
    EXPECT_EQ(countEvents(events, "watchdog_crashloop",
                          "The " + std::string(name) + " service terminated"),
              1u)
        << name;
  }

  // The loops end with the cycle that no longer finds three failures in the window.
  ASSERT_TRUE(eventually(
      [&] {
        events = packaged->ctl().events();
        return countEvents(events, "watchdog_crashloop_recovered", "qv-crashloop has stopped") ==
                   1 &&
               countEvents(events, "watchdog_crashloop_recovered", "qv-segfault has stopped") == 1;
      },
      std::chrono::minutes(12), std::chrono::seconds(10)))
      << ::testing::PrintToString(packaged->ctl().eventDetails());
  EXPECT_EQ(packaged->ctl().request("GET", "/watchdog")["lockupStatus"]["crashLoops"],
            Json::array());
  for (const auto& [name, exec] : kUnits) {
    EXPECT_EQ(countEvents(events, "watchdog_crashloop",
                          "The " + std::string(name) + " service terminated"),
              1u)
        << name;
  }
}

}  // namespace
}  // namespace qv::testing
