/*
 * Builds the plain-text security audit. runAudit opens a Report with the title, then writes each
 * of the ten section headings and lets one helper fill each section. The helpers run host tools
 * through Tools, which looks each tool up on the configured search path and passes it to the
 * CommandRunner, wrapping administrator tools in "sudo -n" when the effective user is not 0. A
 * tool that is missing or does not complete yields an empty Ran, and Report drops empty lines, so
 * each helper checks for empty text and writes its own fallback sentence instead. The SSH section
 * reads the configuration files itself through SshdWalk.
 */
#include "diagnostics/audit_report.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstdlib>
#include <set>

#include "core/text.h"
#include "platform/exec_path.h"
#include "platform/os_release.h"
#include "platform/procfs.h"

namespace qv::diagnostics {
namespace {

// The sshd keywords whose setting lines the SSH section reports; auditedKeyword compares them
// ignoring ASCII case.
constexpr std::array<std::string_view, 10> kSshKeywords = {
    "PermitRootLogin",      "PasswordAuthentication", "PubkeyAuthentication",
    "PermitEmptyPasswords", "ChallengeResponseAuthentication", "X11Forwarding",
    "MaxAuthTries",         "AllowUsers",             "AllowGroups",
    "Port"};

// One tool run as the report uses it; the default value (empty text, exit code -1, not completed)
// stands for a tool that was not found or did not finish.
struct Ran {
  std::string text;  // trimmed standard output
  int exitCode = -1;
  bool completed = false;
};

// One report under construction: section headings and content pieces, each
// ending with a line feed.
class Report {
 public:
  explicit Report(std::string_view title) { out_ = std::string(title) + "\n"; }
  void section(std::string_view title) { out_ += "\n== " + std::string(title) + " ==\n"; }
  // Empty text adds nothing, not even a line feed, so a tool that printed nothing leaves its
  // section with only the heading.
  void line(std::string_view text) {
    if (text.empty()) return;
    out_ += text;
    out_ += '\n';
  }
  // Moves the text out, so this is the Report's last call.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Runs the host's tools: looked up on the search path, administrator tools
// through "sudo -n" unless the agent already is root.
class Tools {
 public:
  Tools(CommandRunner& runner, const AuditSettings& settings) : runner_(runner), settings_(settings) {}

  // An empty searchPath leaves the lookup to findExecutable's default; "" means not found, which
  // has() and run() treat as absent.
  std::string find(std::string_view name) const {
    return settings_.searchPath.empty() ? platform::findExecutable(name)
                                        : platform::findExecutable(name, settings_.searchPath);
  }
  bool has(std::string_view name) const { return !find(name).empty(); }
  bool root() const { return settings_.euid == 0; }

  Ran run(std::string_view name, const std::vector<std::string>& args) {
    std::string path = find(name);
    if (path.empty()) return {};
    return collect(runner_.runDependencyCommand(path, args));
  }
  // Through sudo "-n" (never a prompt) when not root; directly as root, where
  // sudo may be missing altogether.
  Ran admin(std::string_view name, const std::vector<std::string>& args) {
    if (root()) return run(name, args);
    // sudo gets the bare tool name and does its own lookup; "-n" makes it fail at once rather than
    // prompt. A missing sudo gives the empty Ran through run().
    std::vector<std::string> sudoArgs = {"-n", std::string(name)};
    sudoArgs.insert(sudoArgs.end(), args.begin(), args.end());
    return run("sudo", sudoArgs);
  }

 private:
  // Output of a run that did not complete is dropped even if some was captured; a completed run
  // keeps its exit code and its output trimmed of surrounding white space.
  static Ran collect(DependencyRunResult r) {
    if (!r.completed) return {};
    return {std::string(trimSpace(r.output)), r.exitCode, true};
  }

  CommandRunner& runner_;
  const AuditSettings& settings_;
};

// Used where an empty answer means the tool was refused or missing, so the section still says
// something.
std::string orFallback(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

// The first package manager found wins, in the order apt, dnf, yum, pacman, and each list is cut
// to 15 lines. apt's list is narrowed to lines containing "secur" in any case. On pacman hosts,
// arch-audit is preferred, then checkupdates, then "pacman -Qu", the last two followed by an
// install hint.
void pendingUpdates(Report& r, Tools& t) {
  if (t.has("apt")) {
    r.line(filterContains(t.run("apt", {"list", "--upgradable"}).text, "secur", 15,
                          "run apt update for an accurate list"));
  } else if (t.has("dnf")) {
    r.line(headN(t.run("dnf", {"updateinfo", "list", "security"}).text, 15));
  } else if (t.has("yum")) {
    r.line(headN(t.run("yum", {"--security", "check-update"}).text, 15));
  } else if (t.has("pacman")) {
    if (t.has("arch-audit")) {
      r.line(orFallback(headN(t.run("arch-audit", {"-u"}).text, 15),
                 "arch-audit: no upgradable package fixes a known vulnerability"));
    } else if (t.has("checkupdates")) {
      r.line(headN(t.run("checkupdates", {}).text, 15));
      r.line("install arch-audit to see which of these fix vulnerabilities");
    } else {
      r.line(headN(t.run("pacman", {"-Qu"}).text, 15));
      r.line("install pacman-contrib (checkupdates) for a fresh list and arch-audit for security status");
    }
  } else {
    r.line("no supported package manager detected");
  }
}

// Any lsblk line containing "crypt" counts, and at most ten are shown; lsblk runs without sudo,
// and when it is missing the "no LUKS" line is written as well.
void diskEncryption(Report& r, Tools& t) {
  std::string out = t.run("lsblk", {"-o", "NAME,TYPE,MOUNTPOINT"}).text;
  if (containsText(out, "crypt")) {
    r.line(filterContains(out, "crypt", 10, ""));
  } else {
    r.line("no LUKS crypt devices found (lsblk)");
  }
}

// ufw is preferred over nft, and nft over iptables. An empty ufw or iptables answer cannot be told
// apart from a refusal, so it is reported as needing sudo. For nft, an empty ruleset from a clean
// exit means no rules are loaded. At most 40 nft or 20 iptables lines are shown.
void firewall(Report& r, Tools& t) {
  if (t.has("ufw")) {
    r.line(orFallback(t.admin("ufw", {"status", "verbose"}).text, "ufw: status needs sudo"));
  } else if (t.has("nft")) {
    // Debian's own firewall; its iptables package is optional.
    Ran nft = t.admin("nft", {"list", "ruleset"});
    if (!nft.text.empty()) {
      r.line(headN(nft.text, 40));
    } else if (nft.completed && nft.exitCode == 0) {
      r.line("nftables: no rules loaded");
    } else {
      r.line("nftables: needs sudo or not present");
    }
  } else {
    r.line(orFallback(headN(t.admin("iptables", {"-S"}).text, 20), "iptables: needs sudo or not present"));
  }
}

// nullopt means the main file was unreadable or empty; that file is then named in the report.
void sshHardening(Report& r, const AuditSettings& s) {
  auto lines = sshdSettingLines(s.sshdConfig);
  if (!lines) {
    r.line("cannot read " + s.sshdConfig);
    return;
  }
  for (const auto& line : *lines) r.line(line);
}

// ss (TCP listeners, numeric, no header) runs first, and netstat only when ss gave nothing; each
// is cut to 40 lines.
void listeningPorts(Report& r, Tools& t) {
  std::string out = headN(t.run("ss", {"-tlnH"}).text, 40);
  if (out.empty()) out = headN(t.run("netstat", {"-tln"}).text, 40);
  r.line(out);
}

void passwordlessSudo(Report& r, Tools& t) {
  // Searches /etc/sudoers and every file below /etc/sudoers.d (-r), printing matching lines
  // without file names (-h).
  Ran grep = t.admin("grep", {"-rhE", "NOPASSWD", "/etc/sudoers", "/etc/sudoers.d"});
  if (!grep.text.empty()) {
    r.line(headN(grep.text, 20));
  } else if (t.root() && grep.completed && grep.exitCode == 1) {
    // grep itself read the files and matched nothing; through sudo a 1 may
    // be sudo's own refusal.
    r.line("no NOPASSWD rules found");
  } else {
    // Any other outcome, including a sudo refusal, a time-out or a missing grep, is reported as
    // unreadable rather than as no rules.
    r.line("cannot read sudoers without admin");
  }
}

void intrusionPrevention(Report& r, Tools& t) {
  if (t.has("fail2ban-client")) {
    r.line(orFallback(t.admin("fail2ban-client", {"status"}).text, "fail2ban installed (status needs admin)"));
  } else {
    r.line("fail2ban not installed");
  }
}

// The keyword a configuration line sets: its text up to the first space,
// tab or "=" (sshd accepts each as the separator).
std::string_view lineKeyword(std::string_view line) {
  // "Port=22" gives "Port"; a line with no separator is all keyword.
  size_t end = line.find_first_of(" \t=");
  return end == std::string_view::npos ? line : line.substr(0, end);
}

// The text after the keyword with every leading space, tab and "=" removed, so "Port = 22" gives
// "22"; empty for a keyword alone.
std::string_view lineArguments(std::string_view line) {
  size_t end = line.find_first_of(" \t=");
  if (end == std::string_view::npos) return {};
  std::string_view rest = line.substr(end);
  while (!rest.empty() && (isAsciiSpace(rest.front()) || rest.front() == '=')) rest.remove_prefix(1);
  return rest;
}

bool auditedKeyword(std::string_view keyword) {
  return std::any_of(kSshKeywords.begin(), kSshKeywords.end(),
                     [keyword](std::string_view k) { return equalFoldAscii(k, keyword); });
}

// Include arguments: separated by white space, each possibly in double quotes.
std::vector<std::string> includePatterns(std::string_view args) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < args.size()) {
    while (i < args.size() && isAsciiSpace(args[i])) ++i;
    if (i >= args.size()) break;
    std::string word;
    // A quoted word runs to the next double quote, so `"a b" c` gives "a b" and "c".
    if (args[i] == '"') {
      size_t close = args.find('"', i + 1);
      // An unclosed quote ends the parse and drops the rest of the line.
      if (close == std::string_view::npos) break;
      word = std::string(args.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      size_t end = i;
      while (end < args.size() && !isAsciiSpace(args[end])) ++end;
      word = std::string(args.substr(i, end - i));
      i = end;
    }
    // A pair of empty quotes adds no pattern.
    if (!word.empty()) out.push_back(std::move(word));
  }
  return out;
}

// Expands one pattern; no match or a glob error gives an empty list. The sort orders by byte
// value, so included files are read in a fixed order.
std::vector<std::string> globSorted(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

// Follows one configuration file, printing included files where their
// Include stands, so the first line printed for a keyword is the one sshd uses.
struct SshdWalk {
  // False only for sshdSettingLinesInText, which reads nothing from disk.
  bool followIncludes = true;
  // The main file's folder; relative Include patterns are always joined to it, never to the
  // including file's folder.
  std::string baseDir;
  // Every path already tried, as written; a file that includes itself, directly or through others,
  // is not read again.
  std::set<std::string> seen;
  // Trimmed setting lines in the order they are met.
  std::vector<std::string> lines;

  void file(const std::string& text, int depth) {
    for (auto raw : splitText(text, "\n")) {
      std::string_view line = trimSpace(raw);
      // Lines are trimmed before the comment test, so indented comments are skipped too.
      if (line.empty() || line.front() == '#') continue;
      std::string_view keyword = lineKeyword(line);
      if (equalFoldAscii(keyword, "Include")) {
        // The main file is depth 0, so Include lines at depth 16 and deeper are dropped; an
        // Include line is never itself reported.
        if (!followIncludes || depth >= kMaxSshdIncludeDepth) continue;
        for (const auto& pattern : includePatterns(lineArguments(line))) {
          std::string full = pattern.front() == '/' ? pattern : baseDir + "/" + pattern;
          // Each match is read in full where the Include stands, before the rest of this file,
          // which keeps sshd's first-value order.
          for (const auto& match : globSorted(full)) include(match, depth + 1);
        }
        continue;
      }
      // A keyword alone sets nothing.
      if (keyword.size() < line.size() && auditedKeyword(keyword)) lines.emplace_back(line);
    }
  }

  // False when the file was not read (unreadable, empty, seen, or over the limit).
  bool include(const std::string& path, int depth) {
    // The path is recorded before reading, so an unreadable or empty file still counts toward the
    // 64-file limit and is not retried.
    if (seen.size() >= kMaxSshdFiles || !seen.insert(path).second) return false;
    std::string text = readFileSafe(path);
    // readFileSafe gives "" for unreadable, oversized and empty files alike.
    if (text.empty()) return false;
    file(text, depth);
    return true;
  }
};

}  // namespace

// searchPath stays empty, so tools are found on the process's PATH; an unset or empty
// QVWARDEN_SSHD_CONFIG keeps the default file.
AuditSettings auditSettingsFromEnvironment() {
  AuditSettings s;
  s.osName = platform::osDescriptiveName();
  s.euid = ::geteuid();
  if (const char* path = std::getenv("QVWARDEN_SSHD_CONFIG"); path != nullptr && *path != '\0') {
    s.sshdConfig = path;
  }
  return s;
}

std::string readFileSafe(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file is read; folders, devices and pipes give "".
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  if (st.st_size > static_cast<off_t>(kMaxReadFileSafe)) return "";
  // One byte past the limit is asked for, so a file that grew beyond 1 MiB after the stat is
  // refused rather than cut.
  auto text = platform::readSmallFile(path, kMaxReadFileSafe + 1);
  if (!text || text->size() > kMaxReadFileSafe) return "";
  return *text;
}

// n of 0 gives ""; lines are joined by line feeds, with none after the last.
std::string headN(std::string_view text, size_t n) {
  std::string out;
  size_t taken = 0;
  for (auto line : splitText(text, "\n")) {
    if (taken == n) break;
    if (taken > 0) out += '\n';
    out += line;
    ++taken;
  }
  return out;
}

std::string filterContains(std::string_view text, std::string_view needle, size_t n,
                           std::string_view fallback) {
  // The needle is lowered once and each line is lowered only for the test, so the output keeps the
  // original case: "secur" matches "...-Security ...".
  const std::string lowNeedle = toLowerAscii(needle);
  std::string out;
  size_t taken = 0;
  for (auto line : splitText(text, "\n")) {
    if (taken == n) break;
    if (!containsText(toLowerAscii(line), lowNeedle)) continue;
    if (taken > 0) out += '\n';
    out += line;
    ++taken;
  }
  // The fallback is used only when no line was taken, which includes n of 0.
  return taken == 0 ? std::string(fallback) : out;
}

std::optional<std::vector<std::string>> sshdSettingLines(const std::string& path) {
  SshdWalk walk;
  auto slash = path.rfind('/');
  // "/etc/ssh/sshd_config" gives "/etc/ssh", "sshd_config" gives ".", and "/sshd_config" gives "",
  // so a relative pattern becomes "/pattern".
  walk.baseDir = slash == std::string::npos ? "." : (slash == 0 ? "" : path.substr(0, slash));
  // The main file goes through include at depth 0, so it must also be readable and non-empty.
  if (!walk.include(path, 0)) return std::nullopt;
  return std::move(walk.lines);
}

std::vector<std::string> sshdSettingLinesInText(std::string_view text) {
  SshdWalk walk;
  // Include lines are skipped, not followed, and nothing is read from disk.
  walk.followIncludes = false;
  walk.file(std::string(text), 0);
  return std::move(walk.lines);
}

std::vector<std::string> uidZeroAccounts(std::string_view passwdText) {
  std::vector<std::string> out;
  for (auto line : splitText(passwdText, "\n")) {
    auto fields = splitText(line, ":");
    // Only an exact "0" counts: "toor:x:0:0::/root:/bin/sh" yields "toor", a third field of "00"
    // does not, and lines with fewer than three fields are skipped.
    if (fields.size() >= 3 && fields[2] == "0") out.emplace_back(fields[0]);
  }
  return out;
}

// Nothing returns early: every section is written whatever the earlier ones produced.
std::string runAudit(CommandRunner& runner, const AuditSettings& settings) {
  Tools t(runner, settings);
  Report r(kAuditTitle);
  r.section("System");
  r.line(settings.osName);
  // An empty uname answer leaves this line out.
  r.line(t.run("uname", {"-srm"}).text);
  r.section("Pending updates");
  pendingUpdates(r, t);
  r.section("Disk encryption");
  diskEncryption(r, t);
  r.section("Firewall");
  firewall(r, t);
  r.section("SSH hardening (sshd_config)");
  sshHardening(r, settings);
  r.section("Listening ports");
  listeningPorts(r, t);
  r.section("Privileged accounts (UID 0)");
  // An unreadable passwd file gives empty text, and so a heading with no names.
  for (const auto& name : uidZeroAccounts(readFileSafe(settings.passwdFile))) r.line(name);
  r.section("Passwordless sudo (NOPASSWD)");
  passwordlessSudo(r, t);
  r.section("Intrusion prevention");
  intrusionPrevention(r, t);
  r.section("Recent failed logins");
  // lastb runs through admin; at most ten lines are shown, and the fallback covers an empty or
  // refused answer.
  r.line(orFallback(headN(t.admin("lastb", {}).text, 10), "(no failed-login source available without admin)"));
  return r.take();
}

}  // namespace qv::diagnostics
