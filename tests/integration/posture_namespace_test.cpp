// "/posture" of the running agent for real: inside a network namespace this
// test creates (its own empty nftables ruleset, a veth named wg0 with a
// 100.64/10 address) and as an unprivileged user under setpriv, with the
// state directory's mode, owner and ACL changed under the running agent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "json/json.h"
#include "support/agent_process.h"
#include "support/controller_session.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using testing::ProcessResult;
using testing::TempDir;

// Absolute tool paths are used because sh passes only kSystemPath as PATH.
const std::string kIp = "/usr/sbin/ip";
const std::string kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The uid and gid used for the other-owner steps and the setpriv cases.
constexpr unsigned kNobody = 65534;

// Runs a command with only the system PATH. A non-zero status becomes a non-fatal failure naming
// the command and its first argument, and the result is returned for callers that read its output.
ProcessResult sh(const std::vector<std::string>& argv) {
  ProcessResult r = testing::runProcess(argv, {"PATH=" + kSystemPath});
  EXPECT_EQ(r.status, 0) << argv.front() << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
  return r;
}

class PostureAgent : public ::testing::Test {
 protected:
  TempDir dir;
  // The process id in the name keeps concurrent runs from sharing a namespace.
  std::string ns = "qvposture" + std::to_string(::getpid());
  // A prefix that runs a command inside the namespace. Both the agent and qvwarden-ctl are
  // launched through it so they share its network.
  std::vector<std::string> inNs = {kIp, "netns", "exec", ns};

  void SetUp() override {
    // Without root every test here is skipped before any namespace exists.
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and setpriv need root";
    ::chmod(dir.path().c_str(), 0755);  // an unprivileged agent must reach its state below
  }
  void TearDown() override {
    // Uses runProcess directly, not sh, so a failed delete during cleanup records no failure. It
    // only acts if the namespace was created.
    if (std::filesystem::exists("/run/netns/" + ns)) (void)testing::runProcess({kIp, "netns", "del", ns}, {});
  }

  void makeNamespace() {
    sh({kIp, "netns", "add", ns});
    sh({kIp, "-n", ns, "link", "set", "lo", "up"});
    sh({kIp, "-n", ns, "link", "add", "wg0", "type", "veth", "peer", "name", "wg0peer"});
    sh({kIp, "-n", ns, "addr", "add", "100.64.5.1/10", "dev", "wg0"});
    sh({kIp, "-n", ns, "link", "set", "wg0", "up"});
    sh({kIp, "-n", ns, "link", "set", "wg0peer", "up"});
  }
};

TEST_F(PostureAgent, NamespaceFirewallOverlaysListenerStateAndDigest) {
  ASSERT_TRUE(std::filesystem::exists("/usr/sbin/nft")) << "scripts/setup.sh installs nftables";
  // With ufw installed the agent would report ufw instead of nftables.
  ASSERT_FALSE(std::filesystem::exists("/usr/sbin/ufw")) << "ufw would be chosen first";
  makeNamespace();
  const std::string state = dir.file("state");
  const uint16_t overlayPort = testing::freePort();
  testing::AgentProcess agent({.state = state,
                               .extraListen = "100.64.5.1:" + std::to_string(overlayPort),
                               .pathPrefix = "/usr/sbin",
                               .launcher = inNs});
  ASSERT_TRUE(agent.ready()) << agent.process().err();
  testing::ControllerSession ctl(QV_CTL_BINARY, dir.file("ctl"), agent.port(), inNs);
  ASSERT_EQ(ctl.enrol(std::string(testing::kAgentTestToken)), "");

  Json p = ctl.request("GET", "/posture");
  // A new namespace starts with an empty nftables ruleset, which is expected as disabled.
  EXPECT_EQ(p["firewall"], (Json{{"kind", "nftables"}, {"status", "disabled"}})) << "an empty ruleset";
  EXPECT_EQ(p["overlays"], (Json{"tailscale-or-cgnat", "wireguard"}));
  // Loopback plus the overlay address gives scope private, reported with the overlay port.
  EXPECT_EQ(p["listener"], (Json{{"scope", "private"}, {"port", overlayPort}})) << "loopback and the overlay address";
  EXPECT_EQ(p["privilege"], "system");
  EXPECT_EQ(p["stateProtection"], "private");
  EXPECT_EQ(p["roleCounts"]["controller"], 1);
  // sha256sum prints the hex digest first, so its first 64 characters must equal binarySHA256.
  ProcessResult sum = sh({"/usr/bin/sha256sum", QV_AGENT_BINARY});
  EXPECT_EQ(p["binarySHA256"], sum.out.substr(0, 64));

  // Adding a table and a base input chain inside the namespace is expected to turn the firewall
  // status to enabled.
  sh({kIp, "netns", "exec", ns, "/usr/sbin/nft", "add", "table", "inet", "qvtest"});
  sh({kIp, "netns", "exec", ns, "/usr/sbin/nft", "add", "chain", "inet", "qvtest", "in",
      "{ type filter hook input priority 0; policy accept; }"});
  EXPECT_EQ(ctl.request("GET", "/posture")["firewall"], (Json{{"kind", "nftables"}, {"status", "enabled"}}));

  // The steps run in order, and each one mostly undoes only the one before. The ACL entry comes
  // last because nothing removes it.
  struct Step {
    const char* what;
    std::function<void()> change;
    const char* want;
  } steps[] = {
      {"chmod 0750", [&] { ::chmod(state.c_str(), 0750); }, "broad"},
      {"back to 0700", [&] { ::chmod(state.c_str(), 0700); }, "private"},
      {"owned by another user", [&] { EXPECT_EQ(::chown(state.c_str(), kNobody, kNobody), 0); }, "broad"},
      {"owned by root again", [&] { EXPECT_EQ(::chown(state.c_str(), 0, 0), 0); }, "private"},
      {"an ACL entry for nobody", [&] { sh({"/usr/bin/setfacl", "-m", "u:nobody:rx", state}); }, "broad"},
  };
  // Each step is followed by a new /posture request, so the expected value tracks the state
  // directory as it is now.
  for (const auto& s : steps) {
    s.change();
    EXPECT_EQ(ctl.request("GET", "/posture")["stateProtection"], s.want) << s.what;
  }
}

TEST_F(PostureAgent, PrivilegeUnderSetpriv) {
  struct Case {
    const char* what;
    const char* name;
    std::vector<std::string> capabilityOptions;
    const char* want;
    bool wantHardened;
  } cases[] = {
      {"an unprivileged user", "plain", {}, "unprivileged", false},
      {"one ambient capability",
       "caps",
       {"--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service"},
       "elevated",
       false},
      // What the packaged unit's NoNewPrivileges=yes and empty CapabilityBoundingSet= give.
      {"hardened like the packaged unit",
       "hardened",
       {"--no-new-privs", "--bounding-set=-all", "--inh-caps=-all"},
       "unprivileged",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own state and ctl directories. The state directory is 0700 and owned by
    // the user the agent will run as, so the case expects private.
    const std::string state = dir.file(std::string("state-") + c.name);
    std::filesystem::create_directory(state);
    ::chmod(state.c_str(), 0700);
    ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0);
    // setpriv switches the real and effective uid and gid to 65534 and clears supplementary
    // groups. The case's capability options are added after that.
    std::vector<std::string> launcher = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    launcher.insert(launcher.end(), c.capabilityOptions.begin(), c.capabilityOptions.end());
    testing::AgentProcess agent({.state = state, .launcher = launcher});
    ASSERT_TRUE(agent.ready()) << agent.process().err();
    testing::ControllerSession ctl(QV_CTL_BINARY, dir.file(std::string("ctl-") + c.name),
                                   agent.port());
    ASSERT_EQ(ctl.enrol(std::string(testing::kAgentTestToken)), "");
    Json p = ctl.request("GET", "/posture");
    EXPECT_EQ(p["privilege"], c.want);
    // Only the case with no-new-privs and an emptied bounding set expects processHardened.
    EXPECT_EQ(p["processHardened"], c.wantHardened);
    EXPECT_EQ(p["stateProtection"], "private") << "owned by the agent's own user";
  }
}

}  // namespace
}  // namespace qv
