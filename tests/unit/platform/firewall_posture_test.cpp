// The firewall posture from recorded ufw, nft and iptables outputs: the parse
// rules alone, then the tool choice and its fallbacks through a fake runner
// over a search path of stand-in tools.
#include "platform/firewall_posture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fakes/fake_runner.h"
#include "support/temp_dir.h"

namespace qv::platform {
namespace {

// Recorded from Debian 12: an empty ruleset and one with an input chain.
constexpr const char* kNftEmpty = "";
// A filter chain hooked on input with a drop policy, the ruleset the nft check must report as
// guarding input.
constexpr const char* kNftInput =
    "table inet filter {\n"
    "\tchain input {\n"
    "\t\ttype filter hook input priority filter; policy drop;\n"
    "\t\tct state established,related accept\n"
    "\t}\n"
    "}\n";
// Tables exist, but they hook only postrouting and a netdev ingress, so a non-empty ruleset can
// still read as not guarding input.
constexpr const char* kNftForwardOnly =
    "table ip nat {\n"
    "\tchain postrouting {\n"
    "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
    "\t}\n"
    "}\n"
    "table netdev edge {\n"
    "\tchain ingress {\n"
    "\t\ttype filter hook ingress device \"eth0\" priority filter; policy accept;\n"
    "\t}\n"
    "}\n";
constexpr const char* kIptablesOpen = "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n";
constexpr const char* kIptablesDrop = "-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT ACCEPT\n";
constexpr const char* kIptablesRule =
    "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n-N f2b-sshd\n"
    "-A INPUT -p tcp -m multiport --dports 22 -j f2b-sshd\n";
// Has rules, but only on OUTPUT and FORWARD behind an accepting INPUT policy, so it must not count
// as guarding input.
constexpr const char* kIptablesOutputRule = "-P INPUT ACCEPT\n-A OUTPUT -j ACCEPT\n-A FORWARD -j DROP\n";

// ufwStateFromText answers nullopt when the text carries neither a Status line nor an ENABLED
// setting, as with a sudo refusal or empty output.
TEST(FirewallTextTest, UfwInactiveIsTestedFirst) {
  struct Case {
    const char* text;
    std::optional<bool> want;
  } cases[] = {{"Status: inactive", false},
               {"Status: active\nTo Action From", true},
               {"ENABLED=yes", true},
               {"ENABLED=no", false},
               {"sudo: a password is required", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ufwStateFromText(c.text), c.want) << c.text;
}

// The upper-case row shows the hook match ignores case.
TEST(FirewallTextTest, NftNeedsAnInputHook) {
  struct Case {
    const char* what;
    const char* text;
    bool want;
  } cases[] = {{"empty ruleset", kNftEmpty, false},
               {"input chain", kNftInput, true},
               {"postrouting and netdev ingress only", kNftForwardOnly, false},
               {"upper case as handed over", "TYPE FILTER HOOK INPUT PRIORITY 0;", true}};
  for (const auto& c : cases) EXPECT_EQ(nftRulesetHooksInput(c.text), c.want) << c.what;
}

TEST(FirewallTextTest, IptablesNeedsADropPolicyOrAnInputRule) {
  struct Case {
    const char* what;
    std::string text;
    bool want;
  } cases[] = {{"all accept", kIptablesOpen, false},
               {"input policy drop", kIptablesDrop, true},
               {"an input rule", kIptablesRule, true},
               {"rules on other chains only", kIptablesOutputRule, false},
               {"lower-cased as commandPosture hands it over", "-p input drop", true},
               {"empty", "", false}};
  // The lower-case row is the form commandPosture passes in, so the iptables check must not depend
  // on upper-case keywords.
  for (const auto& c : cases) EXPECT_EQ(iptablesGuardsInput(c.text), c.want) << c.what;
}

// The tool order shown here is ufw, then nft, then iptables: whichever is first present on the
// search path decides the kind, even when the others are also there. A tool that answers with a
// failing exit code gives unknown, except for ufw, which falls back to its configuration file.
TEST(FirewallPostureTest, FirstToolOnThePathAndItsAnswer) {
  struct Answer {
    std::string args;  // after the tool's path
    std::string output;
    int exitCode = 0;
  };
  struct Case {
    const char* what;
    std::vector<std::string> tools;
    std::string tool;  // whose answers follow
    std::vector<Answer> answers;
    std::string ufwConf;
    // Only kind and status are compared. Kind names the tool, with nftables for nft, and status is
    // enabled, disabled or unknown.
    FirewallPosture want;
  } cases[] = {
      {"no tool", {}, "", {}, "", {"none", "unknown"}},
      {"ufw active", {"ufw", "nft", "iptables"}, "ufw", {{"status", "Status: active\n", 0}}, "", {"ufw", "enabled"}},
      {"ufw inactive", {"ufw"}, "ufw", {{"status", "Status: inactive\n", 0}}, "", {"ufw", "disabled"}},
      {"ufw refused: its configuration",
       {"ufw"}, "ufw", {{"status", "ERROR: You need to be root to run this script\n", 1}},
       "# comment\nENABLED=yes\nLOGLEVEL=low\n", {"ufw", "enabled"}},
      {"ufw refused, no configuration", {"ufw"}, "ufw", {}, "", {"ufw", "unknown"}},
      {"nft empty ruleset", {"nft", "iptables"}, "nft", {{"list ruleset", kNftEmpty, 0}}, "", {"nftables", "disabled"}},
      {"nft input chain", {"nft"}, "nft", {{"list ruleset", kNftInput, 0}}, "", {"nftables", "enabled"}},
      {"nft not root",
       {"nft"}, "nft", {{"list ruleset", "", 1}}, "", {"nftables", "unknown"}},
      {"iptables drop", {"iptables"}, "iptables", {{"-S", kIptablesDrop, 0}}, "", {"iptables", "enabled"}},
      {"iptables open", {"iptables"}, "iptables", {{"-S", kIptablesOpen, 0}}, "", {"iptables", "disabled"}},
      {"iptables not root", {"iptables"}, "iptables", {{"-S", "", 4}}, "", {"iptables", "unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    for (const auto& tool : c.tools) dir.write("bin/" + tool, "#!/bin/sh\nexit 99\n", 0755);
    testing::FakeRunner runner;
    // Answers are keyed by the exact command line the probe should run: the tool's full path under
    // bin, a space, then its arguments.
    for (const auto& a : c.answers) runner.answer(dir.file("bin/" + c.tool) + " " + a.args, a.output, a.exitCode);
    // ufwConfig always points at ufw.conf, but that file exists only when a case gives text for
    // it, which covers the refused-with-no-configuration case.
    FirewallProbeSettings settings{.searchPath = dir.file("bin"), .ufwConfig = dir.file("ufw.conf")};
    if (!c.ufwConf.empty()) dir.write("ufw.conf", c.ufwConf);
    FirewallPosture got = firewallPosture(runner, settings);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.status, c.want.status);
    // A refusal, such as a run without root, must end in a fallback or in unknown, never in a
    // retry through sudo.
    for (const auto& call : runner.calls()) EXPECT_EQ(call.find("sudo"), std::string::npos) << call;
  }
}

}  // namespace
}  // namespace qv::platform
