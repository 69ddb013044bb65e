// The lockup guard for real, on a systemd host of the test's own: with its
// sshd stopped, or frozen so that no banner comes, the guard reboots the
// container once after the window; after the boot, with sshd healthy, it
// arms again and reboots no more. It waits out the window (label slow).
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "hosts/reboot_fixture.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

class LockupOnSystemd : public GuardedRebootOnSystemd,
                        public ::testing::WithParamInterface<const char*> {
 protected:
  Json lockupStatus() {
    return ctl().request("GET", "/watchdog").value("lockupStatus", Json::object());
  }

  void setGuard() {
    Json policy = {{"enabled", true},
                   {"intervalSec", 10},
                   {"minRebootSec", 3600},
                   {"watches", Json::array()},
                   {"lockup", {{"ssh", true}, {"failMinutes", 3}}}};
    ASSERT_EQ(ctl().request("POST", "/watchdog", policy.dump())["enabled"], true);
  }
};

TEST_P(LockupOnSystemd, AnUnansweringSshdRebootsOnceAndTheGuardArmsAgainAfterTheBoot) {
  ASSERT_EQ(host().run("systemctl is-active ssh").out, "active\n");
  setGuard();
  ASSERT_TRUE(eventually([&] { return lockupStatus().value("sshArmed", false); }, 60s))
      << lockupStatus();

  ASSERT_EQ(host().run(GetParam()).status, 0) << GetParam();
  expectBackAfterOneReboot(6min);
  const std::string reason = "lockup: sshd stopped answering for 3 min";
  EXPECT_TRUE(std::regex_search(readWholeFile(packaged->statePath() + "/watchdog-reboot-reason"),
                                std::regex("Quorvane watchdog initiated reboot: lockup: sshd")));
  auto records = audited("watchdog_reboot");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["target"], "lockup");
  EXPECT_EQ(records[0]["result"], reason);
  EXPECT_NE(lockupStatus().value("lastReboot", "").find(reason), std::string::npos)
      << lockupStatus();

  // sshd is back with the boot: armed again, and no second reboot.
  EXPECT_TRUE(eventually([&] { return lockupStatus().value("sshArmed", false); }, 60s))
      << lockupStatus();
  EXPECT_FALSE(host().endsWithin(60s)) << "a second reboot followed";
  EXPECT_EQ(host().boots(), 2);
}

INSTANTIATE_TEST_SUITE_P(Sshd, LockupOnSystemd,
                         ::testing::Values("systemctl stop ssh",
                                           // The listener frozen: connections open, no banner.
                                           "kill -STOP $(systemctl show -p MainPID --value ssh)"),
                         [](const auto& info) { return info.index == 0 ? "Stopped" : "Frozen"; });

}  // namespace
}  // namespace qv::testing
