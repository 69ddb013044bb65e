// The security audit report: a plain-text summary of the host for a signed
// controller, from the usual read-only system tools (each through the
// bounded runner, 4 s, capped output) and the SSH daemon's configuration as
// sshd reads it. A missing tool, a refusal or a time-out gives the section's
// fixed explanatory line; nothing fails the report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_runner.h"

namespace qv::diagnostics {

inline constexpr std::string_view kAuditTitle = "===== SECURITY AUDIT (qvwarden) =====";
inline constexpr size_t kMaxReadFileSafe = 1'048'576;
// Include nesting and the number of configuration files followed.
inline constexpr int kMaxSshdIncludeDepth = 16;
inline constexpr size_t kMaxSshdFiles = 64;

struct AuditSettings {
  std::string osName;          // the operating system's descriptive name
  unsigned euid = 0;           // tools needing rights go through "sudo -n" unless 0
  std::string searchPath;      // where tools are looked up; empty: the process's PATH
  std::string sshdConfig = "/etc/ssh/sshd_config";
  std::string passwdFile = "/etc/passwd";
};

// The real host's settings; QVWARDEN_SSHD_CONFIG moves the sshd configuration.
AuditSettings auditSettingsFromEnvironment();

// The whole report: the title, then the ten sections in their fixed order.
std::string runAudit(CommandRunner& runner, const AuditSettings& settings);

// ---- The pieces, each usable alone ----

// A file's content when it is a readable regular file of at most 1 MiB, else "".
std::string readFileSafe(const std::string& path);
// The first n lines.
std::string headN(std::string_view text, size_t n);
// The lines containing `needle` (ASCII case ignored), at most n, joined by
// line feeds; `fallback` when none does.
std::string filterContains(std::string_view text, std::string_view needle, size_t n,
                           std::string_view fallback);

// The settings lines of the sshd configuration at `path` that sshd will read
// for the audited keywords, in its order: a keyword followed by a space, a
// tab or "=", compared without case; `Include` followed in place (sorted
// matches of each pattern, relative ones against the main file's folder).
// nullopt when the main file cannot be read (or is empty); an unreadable
// include is skipped.
std::optional<std::vector<std::string>> sshdSettingLines(const std::string& path);

// The same rule over one file's text, its Include lines dropped unfollowed.
std::vector<std::string> sshdSettingLinesInText(std::string_view text);

// The names of passwd entries whose third field is exactly "0".
std::vector<std::string> uidZeroAccounts(std::string_view passwdText);

}  // namespace qv::diagnostics
