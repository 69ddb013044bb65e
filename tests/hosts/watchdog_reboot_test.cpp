// The watchdog's reboot for real, on a systemd host of the test's own: a
// watched nginx whose unit cannot start runs its ladder (a restart, the
// two-minute notice, a snooze set before the failure holding it), reboots
// the container exactly once, and after the boot, with nginx still broken,
// the anti-loop stamp suppresses a second reboot. It waits out the notice
// and the snooze (label slow).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "hosts/reboot_fixture.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST_F(GuardedRebootOnSystemd, AnUnrecoverableServiceRebootsOnceAfterItsNoticeAndSnooze) {
  // Snoozed for three minutes: past the two-minute notice of the failure below.
  Json snoozed = action("snooze_reboot", "3");
  ASSERT_TRUE(snoozed.value("output", "").starts_with("automatic reboots snoozed until "))
      << snoozed;
  const auto snoozeEnds = steady_clock::now() + 3min;

  Json watch = {{"service", "nginx"},  {"check", "http"},   {"target", "http://127.0.0.1:80/"},
                {"failures", 1},       {"restartLimit", 1}, {"graceSec", 1},
                {"rebootOnFail", true}};
  Json policy = {{"enabled", true},
                 {"intervalSec", 10},
                 {"minRebootSec", 300},
                 {"watches", Json::array({watch})}};
  ASSERT_EQ(ctl().request("POST", "/watchdog", policy.dump())["enabled"], true);

  // nginx's unit made to fail (it stays so after the boot), then nginx stopped.
  ProcessResult broken = host().run(
      "mkdir -p /etc/systemd/system/nginx.service.d && "
      "printf '[Service]\\nExecStartPre=\\nExecStartPre=/bin/false\\n' "
      "> /etc/systemd/system/nginx.service.d/broken.conf && "
      "systemctl daemon-reload && systemctl stop nginx");
  ASSERT_EQ(broken.status, 0) << broken.out << broken.err;

  const std::string notice = ctl().waitForEventMatching(
      "^nginx could not be recovered after 1 restarts — rebooting the machine at (\\S+) unless",
      90s);
  ASSERT_FALSE(notice.empty()) << ::testing::PrintToString(ctl().eventDetails());
  Json pending = ctl().request("GET", "/watchdog")["lockupStatus"]["rebootPending"];
  ASSERT_EQ(pending.size(), 1u) << pending;
  EXPECT_EQ(pending[0]["service"], "nginx");
  // Held by the snooze past the notice: the host runs until the snooze ends.
  const auto untilSnoozeEnds =
      std::chrono::ceil<std::chrono::seconds>(snoozeEnds - steady_clock::now()) - 5s;
  ASSERT_FALSE(host().endsWithin(untilSnoozeEnds)) << "the reboot did not wait for the snooze";

  expectBackAfterOneReboot(120s);
  const std::string state = packaged->statePath();
  expectOneWatchdogRebootRecorded(state, "nginx");
  // "/watchdog" says why the machine rebooted (no lockup guard is configured).
  const std::string lastReboot =
      ctl().request("GET", "/watchdog")["lockupStatus"].value("lastReboot", "");
  EXPECT_TRUE(
      lastReboot.starts_with(readWholeFile(state + "/watchdog-reboot-reason").substr(0, 20)) &&
      lastReboot.find("watchdog initiated reboot: nginx") != std::string::npos)
      << lastReboot;
  // The stamp is the time of the decision, before the host went down.
  EXPECT_TRUE(std::filesystem::exists(state + "/watchdog-reboot"));
  const auto stampAge = std::filesystem::file_time_type::clock::now() -
                        std::filesystem::last_write_time(state + "/watchdog-reboot");
  EXPECT_GT(stampAge, 0s);
  EXPECT_LT(stampAge, 300s);

  // Still broken after the boot: suppressed, not a second reboot.
  EXPECT_FALSE(
      ctl()
          .waitForEventMatching(
              "^nginx still down; reboot suppressed \\(within the minimum reboot interval", 90s)
          .empty())
      << ::testing::PrintToString(ctl().eventDetails());
  EXPECT_FALSE(host().endsWithin(30s)) << "a second reboot followed";
  EXPECT_EQ(host().boots(), 2);
}

}  // namespace
}  // namespace qv::testing
