/*
 * Works out which firewall tool manages the host and whether it filters incoming traffic.
 * firewallPosture checks for ufw, nft and iptables in that order; the first one found decides the
 * result even when its run fails. Each tool runs through commandPosture, which returns trimmed,
 * lower-cased output only on a clean exit. That output goes to a separate parse function; for ufw,
 * the ENABLED line of its config file is read when the status command gives no answer.
 */
#include "platform/firewall_posture.h"

#include <algorithm>
#include <cctype>

#include "platform/exec_path.h"
#include "platform/line_fields.h"
#include "platform/procfs.h"

namespace qv::platform {
namespace {

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

template <typename F>
void forEachLine(std::string_view text, F f) {
  // Text that ends in "\n" yields no trailing empty line; blank lines in the middle are passed on
  // as empty views.
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// An empty searchPath means the process's own PATH.
std::string findTool(std::string_view name, const std::string& searchPath) {
  return searchPath.empty() ? findExecutable(name) : findExecutable(name, searchPath);
}

std::string statusText(std::optional<bool> enabled) {
  if (!enabled) return "unknown";
  return *enabled ? "enabled" : "disabled";
}

// The first line of ufw.conf naming ENABLED (what ufw itself reads at boot).
std::string ufwConfigLine(const std::string& path) {
  auto text = readSmallFile(path, 1 << 20);
  if (!text) return "";
  std::string found;
  forEachLine(*text, [&found](std::string_view line) {
    // Only the first matching line is kept, and any line containing ENABLED counts, commented or
    // not.
    if (found.empty() && line.find("ENABLED") != std::string_view::npos) found = line;
  });
  return found;
}

}  // namespace

std::optional<bool> ufwStateFromText(std::string_view text) {
  std::string t = lowerAscii(text);
  // "inactive" is tested first because it contains "active": "status: inactive" gives false, and
  // "enabled=no" gives false through "=no"; text with neither word gives nullopt.
  if (t.find("inactive") != std::string::npos || t.find("=no") != std::string::npos) return false;
  if (t.find("active") != std::string::npos || t.find("=yes") != std::string::npos) return true;
  return std::nullopt;
}

bool nftRulesetHooksInput(std::string_view ruleset) {
  bool hooked = false;
  forEachLine(ruleset, [&hooked](std::string_view line) {
    auto fields = whiteSpaceFields(line);
    // Each field is paired with the next one, after trailing ";" or "," are stripped, so "type
    // filter hook input priority 0;" matches on any line of any table.
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      std::string_view next = fields[i + 1];
      while (!next.empty() && (next.back() == ';' || next.back() == ',')) next.remove_suffix(1);
      if (lowerAscii(fields[i]) == "hook" && lowerAscii(next) == "input") hooked = true;
    }
  });
  return hooked;
}

bool iptablesGuardsInput(std::string_view rules) {
  bool guarded = false;
  forEachLine(rules, [&guarded](std::string_view line) {
    auto fields = whiteSpaceFields(line);
    // "-P INPUT ACCEPT" leaves the result false, "-P INPUT DROP" sets it, and any "-A INPUT ..."
    // rule sets it whatever its target.
    if (fields.size() < 2 || lowerAscii(fields[1]) != "input") return;
    // Compared without case: commandPosture hands the output over lower-cased.
    std::string option = lowerAscii(fields[0]);
    if (option == "-a") guarded = true;
    if (option == "-p" && fields.size() >= 3 && lowerAscii(fields[2]) == "drop") guarded = true;
  });
  return guarded;
}

std::optional<std::string> commandPosture(CommandRunner& runner, const std::string& searchPath,
                                          std::string_view program,
                                          const std::vector<std::string>& args) {
  std::string path = findTool(program, searchPath);
  if (path.empty()) return std::nullopt;
  DependencyRunResult result = runner.runDependencyCommand(path, args);
  // A non-zero exit, such as a refusal without root, is treated the same as a missing tool.
  if (!result.completed || result.exitCode != 0) return std::nullopt;
  return lowerAscii(trimmed(result.output));
}

FirewallPosture firewallPosture(CommandRunner& runner, const FirewallProbeSettings& settings) {
  const std::string& searchPath = settings.searchPath;
  if (!findTool("ufw", searchPath).empty()) {
    std::optional<bool> state;
    if (auto text = commandPosture(runner, searchPath, "ufw", {"status"})) state = ufwStateFromText(*text);
    // Without root, ufw refuses; the configuration says what it will do at boot.
    if (!state) state = ufwStateFromText(ufwConfigLine(settings.ufwConfig));
    return {"ufw", statusText(state)};
  }
  if (!findTool("nft", searchPath).empty()) {
    auto text = commandPosture(runner, searchPath, "nft", {"list", "ruleset"});
    // A ruleset that was read but hooks no input chain reports "disabled", not "unknown".
    return {"nftables", text ? statusText(nftRulesetHooksInput(*text)) : "unknown"};
  }
  if (!findTool("iptables", searchPath).empty()) {
    auto text = commandPosture(runner, searchPath, "iptables", {"-S"});
    return {"iptables", text ? statusText(iptablesGuardsInput(*text)) : "unknown"};
  }
  return {"none", "unknown"};
}

}  // namespace qv::platform
