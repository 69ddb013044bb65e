// The fixture of the reboot tests on a systemd host: the packaged agent with
// reboots allowed by the operator (agent.conf) and turned on by the
// controller, after the check that a reboot reaches only the container.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hosts/packaged_host.h"

namespace qv::testing {

class GuardedRebootOnSystemd : public PackagedHostTest {
 protected:
  void SetUp() override {
    PackagedHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(host().rebootReachesOnlyThisHost(), "");
    // The operator allows everything (agent.conf), the controller turns reboots on.
    ASSERT_TRUE(packaged->configure("initcaps=all"));
    setCaps(true);
  }

  void setCaps(bool reboot) {
    Json caps = ctl().request("POST", "/caps",
                              Json{{"allowActions", true}, {"allowReboot", reboot}}.dump());
    ASSERT_EQ(caps["allowReboot"], reboot) << caps;
  }

  Json action(const std::string& op, const std::string& arg = "") {
    return ctl().request("POST", "/action", Json{{"op", op}, {"arg", arg}}.dump());
  }

  std::vector<Json> audited(const std::string& op) {
    return auditRecords(packaged->statePath(), op);
  }

  // After the reboot: the host up again, both units active on their own and
  // a controller session that reaches the new boot.
  void expectBackAfterOneReboot(std::chrono::seconds endLimit) {
    ASSERT_TRUE(host().waitForRebootAndBootAgain(endLimit)) << host().error();
    EXPECT_EQ(host().boots(), 2);
    EXPECT_TRUE(eventually(
        [&] {
          return host().run("systemctl is-active qvwarden-broker qvwarden").out ==
                 "active\nactive\n";
        },
        std::chrono::seconds(60)));
    packaged->reconnect();
  }
};

}  // namespace qv::testing
