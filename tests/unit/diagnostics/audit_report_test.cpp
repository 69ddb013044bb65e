// The security audit report through a fake runner over a search path of
// stand-in tools, and the sshd configuration as sshd reads it from fixture
// trees (separators, comments, Include in place).
#include "diagnostics/audit_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/fakes/fake_runner.h"
#include "support/temp_dir.h"

namespace qv::diagnostics {
namespace {

// The ten section headings in the order the report must give them.
const std::vector<std::string> kSections = {
    "System",          "Pending updates",   "Disk encryption",
    "Firewall",        "SSH hardening (sshd_config)",
    "Listening ports", "Privileged accounts (UID 0)",
    "Passwordless sudo (NOPASSWD)",      "Intrusion prevention",
    "Recent failed logins"};

// The content of one section (without its heading).
std::string sectionOf(const std::string& report, const std::string& title) {
  // The heading includes the newline before it, so only a heading on its own line matches.
  const std::string heading = "\n== " + title + " ==\n";
  auto at = report.find(heading);
  // A missing heading gives a marker text that fails any real expectation and names the absent
  // title.
  if (at == std::string::npos) return "<no section " + title + ">";
  auto from = at + heading.size();
  // The section ends at the newline that opens the next heading, so "x\n\n== B ==" gives "x\n".
  // The last section runs to the end of the report.
  auto next = report.find("\n== ", from);
  return report.substr(from, next == std::string::npos ? std::string::npos : next - from);
}

struct Answer {
  std::string line;  // program name and arguments; the program is looked up in bin/
  std::string output;
  // Exit status the fake runner reports with the output.
  int exitCode = 0;
};

struct Fixture {
  testing::TempDir dir;
  testing::FakeRunner runner;
  AuditSettings settings;

  Fixture(const std::vector<std::string>& tools, unsigned euid, const std::vector<Answer>& answers) {
    // Creates bin even when no tool is listed, so the search path exists.
    dir.write("bin/.keep", "");
    // Each listed tool gets an executable script so a lookup on searchPath finds it; the script
    // itself only exits 99.
    for (const auto& tool : tools) dir.write("bin/" + tool, "#!/bin/sh\nexit 99\n", 0755);
    // Answers are keyed by the tool's full path in bin plus its arguments, e.g. "<dir>/bin/uname
    // -srm".
    for (const auto& a : answers) runner.answer(dir.file("bin/") + a.line, a.output, a.exitCode);
    // euid chooses the route: 0 runs tools directly, any other value is answered through "sudo
    // -n".
    settings = AuditSettings{.osName = "Debian GNU/Linux 12 (bookworm)",
                             .euid = euid,
                             .searchPath = dir.file("bin"),
                             .sshdConfig = dir.file("sshd_config"),
                             .passwdFile = dir.file("passwd")};
  }
  // Runs the whole audit on each call, so it sees the fixture files as they are at that moment.
  std::string report() { return runAudit(runner, settings); }
};

TEST(AuditReportTest, TitleAndTenSectionsInOrder) {
  Fixture f({"uname"}, 0, {{"uname -srm", "Linux 6.1.0-28-amd64 x86_64\n"}});
  std::string report = f.report();
  // rfind from position 0 matches only at the start: title line, blank line, then the System
  // heading.
  EXPECT_EQ(report.rfind("===== SECURITY AUDIT (qvwarden) =====\n\n== System ==\n", 0), 0u) << report;
  size_t at = 0;
  for (const auto& title : kSections) {
    // Each search starts one past the previous heading, so the titles must appear in kSections
    // order.
    auto found = report.find("\n== " + title + " ==\n", at);
    ASSERT_NE(found, std::string::npos) << title;
    at = found + 1;
  }
  EXPECT_EQ(sectionOf(report, "System"), "Debian GNU/Linux 12 (bookworm)\nLinux 6.1.0-28-amd64 x86_64\n");
  // With no sshd_config in the fixture, the section names the path it could not read.
  EXPECT_EQ(sectionOf(report, "SSH hardening (sshd_config)"), "cannot read " + f.dir.file("sshd_config") + "\n");
  EXPECT_EQ(sectionOf(report, "Privileged accounts (UID 0)"), "") << "no passwd: nothing";
  // Missing tools give fixed messages rather than empty sections; only the UID 0 section stays
  // empty without a passwd file.
  EXPECT_EQ(sectionOf(report, "Intrusion prevention"), "fail2ban not installed\n");
  EXPECT_EQ(sectionOf(report, "Recent failed logins"), "(no failed-login source available without admin)\n");
  // The last section keeps its trailing newline too.
  EXPECT_EQ(report.back(), '\n');
}

TEST(AuditReportTest, SectionsFromToolAnswers) {
  // No trailing newline; the nft case expects the section to add one.
  const std::string nftLines = "table inet filter {\n\tchain input {\n\t}\n}";
  struct Case {
    // Tools present in bin. When several firewall tools are present, ufw is used over nft and nft
    // over iptables. ss is used unless its output is empty.
    const char* what;
    std::vector<std::string> tools;
    // Non-zero cases expect "sudo -n" calls. Through sudo, exit 1 may be sudo's own refusal, so
    // grep's 1 means unreadable there, while as root 1 means no match and 2 unreadable.
    unsigned euid;
    std::vector<Answer> answers;
    // Only a UID field exactly "0" counts; "00" and the malformed "short:x" line are skipped.
    std::string passwd;
    // The one section compared. For apt only lines containing "security" are kept, and lsblk keeps
    // only the crypt line.
    std::string section;
    std::string want;
  } cases[] = {
      {"apt with a security line", {"apt"}, 0,
       {{"apt list --upgradable", "Listing...\nlibssl3/stable-security 3.0.15 amd64 [upgradable from: 3.0.14]\n"
                                  "vim/stable 2:9.0 amd64 [upgradable from: 2:8.2]\n"}},
       "", "Pending updates", "libssl3/stable-security 3.0.15 amd64 [upgradable from: 3.0.14]\n"},
      {"apt without one", {"apt"}, 0, {{"apt list --upgradable", "Listing...\nvim/stable 2:9.0 amd64\n"}},
       "", "Pending updates", "run apt update for an accurate list\n"},
      {"no package manager", {}, 0, {}, "", "Pending updates", "no supported package manager detected\n"},
      {"dnf, first 15 lines", {"dnf"}, 0, {{"dnf updateinfo list security", "FEDORA-1 Important/Sec. openssl\n"}},
       "", "Pending updates", "FEDORA-1 Important/Sec. openssl\n"},
      {"lsblk with a crypt device", {"lsblk"}, 0,
       {{"lsblk -o NAME,TYPE,MOUNTPOINT",
         "NAME TYPE MOUNTPOINT\nsda disk\n└─sda3 part\n  └─sda3_crypt crypt /\n"}},
       "", "Disk encryption", "  └─sda3_crypt crypt /\n"},
      {"lsblk without", {"lsblk"}, 0, {{"lsblk -o NAME,TYPE,MOUNTPOINT", "NAME TYPE MOUNTPOINT\nsda disk\n"}},
       "", "Disk encryption", "no LUKS crypt devices found (lsblk)\n"},
      {"ufw as root, directly", {"ufw", "nft"}, 0, {{"ufw status verbose", "Status: active\nLogging: on (low)\n"}},
       "", "Firewall", "Status: active\nLogging: on (low)\n"},
      {"ufw through sudo, refused", {"ufw", "sudo"}, 1000, {{"sudo -n ufw status verbose", "", 1}},
       "", "Firewall", "ufw: status needs sudo\n"},
      {"ufw through sudo", {"ufw", "sudo"}, 1000, {{"sudo -n ufw status verbose", "Status: inactive\n"}},
       "", "Firewall", "Status: inactive\n"},
      {"nft with rules", {"nft", "iptables"}, 0, {{"nft list ruleset", nftLines}},
       "", "Firewall", nftLines + "\n"},
      {"nft with no rules", {"nft"}, 0, {{"nft list ruleset", "", 0}}, "", "Firewall", "nftables: no rules loaded\n"},
      {"nft refused", {"nft", "sudo"}, 1000, {{"sudo -n nft list ruleset", "", 1}},
       "", "Firewall", "nftables: needs sudo or not present\n"},
      {"iptables", {"iptables"}, 0, {{"iptables -S", "-P INPUT DROP\n-A INPUT -i lo -j ACCEPT\n"}},
       "", "Firewall", "-P INPUT DROP\n-A INPUT -i lo -j ACCEPT\n"},
      {"iptables missing", {}, 0, {}, "", "Firewall", "iptables: needs sudo or not present\n"},
      {"iptables through sudo, refused", {"sudo"}, 1000, {{"sudo -n iptables -S", "", 1}},
       "", "Firewall", "iptables: needs sudo or not present\n"},
      {"passwd: \"0\" only, never \"00\"", {}, 0, {},
       "root:x:0:0:root:/root:/bin/bash\ntoor:x:0:0::/root:/bin/sh\nodd:x:00:0::/:/bin/sh\n"
       "daemon:x:1:1::/:/usr/sbin/nologin\nshort:x\n",
       "Privileged accounts (UID 0)", "root\ntoor\n"},
      {"sudoers matched (exit 0)", {"grep"}, 0,
       {{"grep -rhE NOPASSWD /etc/sudoers /etc/sudoers.d", "deploy ALL=(ALL) NOPASSWD: ALL\n", 0}},
       "", "Passwordless sudo (NOPASSWD)", "deploy ALL=(ALL) NOPASSWD: ALL\n"},
      {"sudoers read as root, nothing matched (exit 1)", {"grep"}, 0,
       {{"grep -rhE NOPASSWD /etc/sudoers /etc/sudoers.d", "", 1}},
       "", "Passwordless sudo (NOPASSWD)", "no NOPASSWD rules found\n"},
      {"sudoers unreadable as root (exit 2)", {"grep"}, 0,
       {{"grep -rhE NOPASSWD /etc/sudoers /etc/sudoers.d", "", 2}},
       "", "Passwordless sudo (NOPASSWD)", "cannot read sudoers without admin\n"},
      {"exit 1 through sudo may be sudo's refusal", {"grep", "sudo"}, 1000,
       {{"sudo -n grep -rhE NOPASSWD /etc/sudoers /etc/sudoers.d", "", 1}},
       "", "Passwordless sudo (NOPASSWD)", "cannot read sudoers without admin\n"},
      {"fail2ban installed, status refused", {"fail2ban-client", "sudo"}, 1000,
       {{"sudo -n fail2ban-client status", "", 1}},
       "", "Intrusion prevention", "fail2ban installed (status needs admin)\n"},
      {"listening ports from ss", {"ss", "netstat"}, 0,
       {{"ss -tlnH", "LISTEN 0 128 127.0.0.1:8799 0.0.0.0:*\n"}, {"netstat -tln", "unused\n"}},
       "", "Listening ports", "LISTEN 0 128 127.0.0.1:8799 0.0.0.0:*\n"},
      {"netstat when ss gives nothing", {"ss", "netstat"}, 0,
       {{"ss -tlnH", ""}, {"netstat -tln", "tcp 0 0 127.0.0.1:8799 0.0.0.0:* LISTEN\n"}},
       "", "Listening ports", "tcp 0 0 127.0.0.1:8799 0.0.0.0:* LISTEN\n"},
      {"failed logins as root", {"lastb"}, 0, {{"lastb", "eve ssh:notty 192.0.2.9 Mon Dec 14 10:00\n"}},
       "", "Recent failed logins", "eve ssh:notty 192.0.2.9 Mon Dec 14 10:00\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(c.tools, c.euid, c.answers);
    // Written only when the case gives text; otherwise passwd is absent.
    if (!c.passwd.empty()) f.dir.write("passwd", c.passwd, 0644);
    EXPECT_EQ(sectionOf(f.report(), c.section), c.want);
    // Only root's calls are checked, since non-root cases expect sudo calls.
    if (c.euid != 0) continue;
    for (const auto& call : f.runner.calls()) {
      // A call path containing bin/sudo would mean root went through sudo.
      EXPECT_EQ(call.find("bin/sudo"), std::string::npos) << "root runs tools directly: " << call;
    }
  }
}

TEST(AuditReportTest, HelpersKeepTheirLimits) {
  std::string many;
  // Lines are lowercase "secur", so matching "SECUR" below shows the filter ignores case.
  for (int i = 0; i < 30; ++i) many += "secur line " + std::to_string(i) + "\n";
  // headN keeps the first n lines without the trailing newline; asking for more lines than exist
  // returns the input.
  EXPECT_EQ(headN("a\nb\nc", 2), "a\nb");
  EXPECT_EQ(headN("a\nb", 5), "a\nb");
  // At most 2 of the 30 matches are kept; the fallback "none" appears only when nothing matches.
  EXPECT_EQ(filterContains(many, "SECUR", 2, "none"), "secur line 0\nsecur line 1");
  EXPECT_EQ(filterContains("x\ny", "secur", 15, "none"), "none");
  testing::TempDir dir;
  EXPECT_EQ(readFileSafe(dir.write("small", "abc")), "abc");
  // One byte over kMaxReadFileSafe gives "", as do a directory and an absent file.
  EXPECT_EQ(readFileSafe(dir.write("big", std::string(kMaxReadFileSafe + 1, 'x'))), "");
  EXPECT_EQ(readFileSafe(dir.path()), "") << "a directory";
  EXPECT_EQ(readFileSafe(dir.file("absent")), "");
}

TEST(SshdConfigTest, KeywordsAsSshdSeparatesThem) {
  testing::TempDir dir;
  // Kept lines lose leading space but keep their case and separator, whether whitespace or "=".
  // The comment line is dropped, as are PermitRootLoginX, the bare X11Forwarding and UsePAM.
  std::string main = dir.write("sshd_config",
                               "# PermitRootLogin yes\n"
                               "PermitRootLoginX yes\n"
                               "  permitrootlogin\tprohibit-password\n"
                               "PasswordAuthentication=no\n"
                               "MaxAuthTries = 4\n"
                               "Port 2222\n"
                               "X11Forwarding\n"
                               "UsePAM yes\n"
                               "AllowUsers alice bob\n");
  auto lines = sshdSettingLines(main);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"permitrootlogin\tprohibit-password",
                                              "PasswordAuthentication=no", "MaxAuthTries = 4",
                                              "Port 2222", "AllowUsers alice bob"}));
}

TEST(SshdConfigTest, IncludesPrintedInPlace) {
  testing::TempDir dir;
  // Written out of order to show matches are sorted. 15-folder.conf is a folder that matches the
  // pattern, and ignored.txt does not match "*.conf".
  dir.write("sshd_config.d/20-late.conf", "PasswordAuthentication no\nPort 22\n");
  dir.write("sshd_config.d/10-cloud.conf", "PasswordAuthentication yes\nInclude nested/*.conf\n");
  dir.write("sshd_config.d/ignored.txt", "PermitRootLogin yes\n");
  dir.write("nested/a.conf", "MaxAuthTries 3\n");
  dir.write("sshd_config.d/15-folder.conf/inner", "X11Forwarding yes\n");  // a match that is no file
  // loop.conf includes itself; it is read once.
  dir.write("loop.conf", "Include " + dir.file("loop.conf") + "\nAllowGroups ssh\n");
  // The lowercase "include" with a quoted path and a second pattern shows the keyword ignores case
  // and one line can carry several patterns.
  std::string main = dir.write("sshd_config",
                               "Include sshd_config.d/*.conf\n"
                               "PasswordAuthentication no\n"
                               "include \"" + dir.file("loop.conf") + "\" " + dir.file("missing/*.conf") + "\n"
                               "Include " + dir.file("loop.conf") + "\n"
                               "PermitRootLogin no\n");
  auto lines = sshdSettingLines(main);
  ASSERT_TRUE(lines);
  // The relative pattern is taken against the main file's folder; sorted
  // matches; a file is read once; a match that cannot be read and an unmatched
  // pattern add nothing.
  EXPECT_EQ(*lines, (std::vector<std::string>{"PasswordAuthentication yes", "MaxAuthTries 3",
                                              "PasswordAuthentication no", "Port 22",
                                              "PasswordAuthentication no", "AllowGroups ssh",
                                              "PermitRootLogin no"}));
  // An unreadable main file gives no result at all, unlike an unreadable include.
  EXPECT_FALSE(sshdSettingLines(dir.file("absent")));
}

TEST(SshdConfigTest, NestingAndFileCountAreBounded) {
  testing::TempDir dir;
  // A chain of 20 files, each including the next: 16 levels below the main file are followed.
  for (int i = 0; i < 20; ++i) {
    // File i sets Port 1000+i and includes file i+1; 20.conf never exists, and the depth bound
    // stops before it is reached.
    dir.write("chain/" + std::to_string(i) + ".conf",
              "Port " + std::to_string(1000 + i) + "\nInclude " + dir.file("chain/" + std::to_string(i + 1) + ".conf") + "\n");
  }
  auto chain = sshdSettingLines(dir.file("chain/0.conf"));
  ASSERT_TRUE(chain);
  // One Port line from the main file plus one per followed level: ports 1000 through 1000 +
  // kMaxSshdIncludeDepth.
  EXPECT_EQ(chain->size(), static_cast<size_t>(kMaxSshdIncludeDepth) + 1);
  // Names 100 to 199 all have three digits, so sorted order equals numeric order.
  for (int i = 0; i < 100; ++i) dir.write("many/" + std::to_string(100 + i) + ".conf", "Port 1\n");
  // The main file holds only the Include, so every line counted comes from an included file.
  std::string main = dir.write("wide", "Include " + dir.file("many/*.conf") + "\n");
  // Each included file gives one Port line, so the line count equals the number of files read.
  auto wide = sshdSettingLines(main);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), kMaxSshdFiles - 1) << "the main file counts among the 64";
}

}  // namespace
}  // namespace qv::diagnostics
