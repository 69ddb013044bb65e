// The host firewall as the security posture reports it: which tool manages it
// (the first of ufw, nft and iptables on the search path) and whether it
// filters incoming traffic. Each tool's answer is read by a parse rule kept
// apart from running it, so the rules are checked on recorded output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.h"

namespace qv::platform {

// ufw status text or the "ENABLED" line of ufw.conf: false, true or unknown.
std::optional<bool> ufwStateFromText(std::string_view text);

// `nft list ruleset` output: true when some chain hooks "input".
bool nftRulesetHooksInput(std::string_view ruleset);

// `iptables -S` output: true when the INPUT policy is DROP or an "-A INPUT" rule exists.
bool iptablesGuardsInput(std::string_view rules);

struct FirewallPosture {
  std::string kind;    // "ufw", "nftables", "iptables" or "none"
  std::string status;  // "enabled", "disabled" or "unknown"
};

struct FirewallProbeSettings {
  std::string searchPath;  // where the tools are looked up; empty: the process's PATH
  std::string ufwConfig = "/etc/ufw/ufw.conf";
};

// The program looked up on the search path and run with the runner's 4-second
// dependency limits; its output trimmed and lower-cased when it completed with
// exit status 0, else nullopt (missing, refused, timed out, too much output).
std::optional<std::string> commandPosture(CommandRunner& runner, const std::string& searchPath,
                                          std::string_view program,
                                          const std::vector<std::string>& args);

// Runs the chosen tool directly (never through sudo): without the rights to
// read its rules the status is "unknown".
FirewallPosture firewallPosture(CommandRunner& runner, const FirewallProbeSettings& settings);

}  // namespace qv::platform
