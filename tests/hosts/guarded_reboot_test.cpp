// The reboot action for real, on a systemd host of the test's own: refused
// while reboots are off; allowed, it reboots that container exactly once,
// writes no anti-loop stamp, and the packaged agent runs again after the boot.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "hosts/reboot_fixture.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(GuardedRebootOnSystemd, TheRebootActionRebootsOnceOnlyWhenAllowedAndWritesNoStamp) {
  setCaps(false);
  Json refused = action("reboot");
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_FALSE(host().endsWithin(15s)) << "a refused reboot rebooted the host";
  for (const auto& record : audited("reboot")) EXPECT_EQ(record["ok"], false) << record;

  setCaps(true);
  // The answer may or may not make it out before the host goes down.
  (void)ctl().run({"request", "POST", "/action", R"({"op":"reboot","arg":""})"});
  expectBackAfterOneReboot(60s);
  EXPECT_FALSE(std::filesystem::exists(packaged->statePath() + "/watchdog-reboot"))
      << "an asked-for reboot wrote the watchdog's anti-loop stamp";
  EXPECT_FALSE(host().endsWithin(20s)) << "a second reboot followed";
  EXPECT_EQ(host().boots(), 2);
}

}  // namespace
}  // namespace qv::testing
