// The packaged agent over its whole life on a real systemd host: installed
// enabled and running, ready when `systemctl start` returns, stopped within
// its stop timeout, back after a reboot, restarted by an upgrade that keeps
// the operator's configuration, and gone with a purge.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "hosts/packaged_host.h"
#include "support/prerequisite.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

using std::chrono::steady_clock;

// The same package with a higher version: its control file says so, its
// files are those of the build under test.
std::string higherVersionOf(const std::string& deb, const std::string& dir) {
  const std::string tree = dir + "/upgrade-tree";
  const std::string out = dir + "/qvwarden_upgrade_amd64.deb";
  ProcessResult r =
      runProcess({"/bin/bash", "-c",
                  "set -e; rm -rf \"$1\"; dpkg-deb -R \"$2\" \"$1\"; "
                  "sed -i 's/^Version: \\(.*\\)$/Version: \\1+upgrade1/' \"$1/DEBIAN/control\"; "
                  "dpkg-deb --root-owner-group -b \"$1\" \"$3\" >/dev/null",
                  "bash", tree, deb, out},
                 pathOnlyEnvironment(), std::chrono::minutes(2));
  return r.status == 0 ? out : "";
}

using PackagedAgentOnSystemd = PackagedHostTest;

TEST_F(PackagedAgentOnSystemd, InstallStartStopRebootUpgradeAndPurge) {
  SystemdHost& host = this->host();

  // Installed: both enabled and running, the agent in the journal's group.
  EXPECT_EQ(host.run("systemctl is-enabled qvwarden-broker qvwarden").out, "enabled\nenabled\n");
  EXPECT_EQ(host.run("systemctl is-active qvwarden-broker qvwarden").out, "active\nactive\n");
  EXPECT_NE((" " + host.run("id -nG qvwarden").out).find(" systemd-journal"), std::string::npos);
  Json posture = packaged->ctl().request("GET", "/posture");
  EXPECT_EQ(posture["processHardened"], true) << posture;

  // Stopped within 10 s; ready the moment `systemctl start` returns.
  auto stopBegan = steady_clock::now();
  EXPECT_EQ(host.run("systemctl stop qvwarden").status, 0);
  EXPECT_LT(steady_clock::now() - stopBegan, std::chrono::seconds(10));
  EXPECT_EQ(packaged->unitProperty("qvwarden", "ActiveState"), "inactive");
  ASSERT_EQ(host.run("systemctl start qvwarden").status, 0);
  EXPECT_EQ(packaged->unsignedStatus("/health"), 200);

  // A reboot brings both back on their own.
  ASSERT_EQ(host.run("systemctl reboot").status, 0);
  ASSERT_TRUE(host.waitForRebootAndBootAgain(std::chrono::seconds(60))) << host.error();
  EXPECT_EQ(host.boots(), 2);
  EXPECT_TRUE(eventually(
      [&] {
        return host.run("systemctl is-active qvwarden-broker qvwarden").out == "active\nactive\n";
      },
      std::chrono::seconds(30)));
  packaged->reconnect();
  EXPECT_EQ(packaged->ctl().request("GET", "/posture")["processHardened"], true);

  // An upgrade restarts the agent and keeps the configuration byte for byte.
  const std::string configBefore = readWholeFile(host.path(kPackagedConfig));
  const std::string pidBefore = packaged->unitProperty("qvwarden", "MainPID");
  const std::string upgrade = higherVersionOf(packageFile("qvwarden"), dir.path());
  ASSERT_NE(upgrade, "");
  ProcessResult upgraded = host.installPackages({upgrade});
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  EXPECT_NE(host.run("dpkg-query -W -f='${Version}' qvwarden").out.find("+upgrade1"),
            std::string::npos);
  EXPECT_EQ(packaged->unitProperty("qvwarden", "ActiveState"), "active");
  EXPECT_NE(packaged->unitProperty("qvwarden", "MainPID"), pidBefore);
  EXPECT_EQ(readWholeFile(host.path(kPackagedConfig)), configBefore);
  EXPECT_EQ(packaged->unsignedStatus("/health"), 200);

  // A purge leaves no unit running and no state.
  ProcessResult purged =
      host.run("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q qvwarden qvwarden-ctl 2>&1",
               std::chrono::minutes(2));
  ASSERT_EQ(purged.status, 0) << purged.out;
  EXPECT_EQ(host.run("systemctl is-active qvwarden-broker qvwarden").status, 3);
  EXPECT_NE(host.run("pgrep -u qvwarden").status, 0)
      << "a process of qvwarden runs after the purge";
  EXPECT_FALSE(std::filesystem::exists(host.path("/etc/qvwarden")));
  EXPECT_FALSE(std::filesystem::exists(host.path(kPackagedState)));
}

}  // namespace
}  // namespace qv::testing
