// Process privilege from the effective uid and the status file's CapEff mask,
// hardening from its no-new-privileges flag and capability sets, and the
// state directory's protection on real directories (root only:
// chown and ACLs need it).
#include "platform/privilege.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/state_protection.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace qv::platform {
namespace {

// Every capability mask is zero except the bounding set, for a non-root uid.
constexpr const char* kStatusNoCaps =
    "Name:\tqvwarden\nUid:\t999\t999\t999\t999\nCapInh:\t0000000000000000\n"
    "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\nCapBnd:\t000001ffffffffff\n";
// Carries a nonzero CapEff mask and no Uid line. The uid comes in as a separate argument.
constexpr const char* kStatusNetRaw =
    "Name:\tqvwarden\nCapPrm:\t0000000000002000\nCapEff:\t0000000000002000\nCapAmb:\t0000000000002000\n";

// Euid 0 is checked first and gives system even with no status text. Otherwise a readable CapEff
// mask is needed: zero gives unprivileged and nonzero gives elevated. A missing file, a missing
// line or bad hex gives unknown.
TEST(PrivilegeTest, RootThenEffectiveCapabilities) {
  struct Case {
    const char* what;
    unsigned euid;
    std::optional<std::string_view> status;
    const char* want;
  } cases[] = {
      {"root, whatever the file", 0, std::nullopt, "system"},
      {"no effective capability", 999, kStatusNoCaps, "unprivileged"},
      {"an ambient capability made effective", 999, kStatusNetRaw, "elevated"},
      {"status unreadable", 999, std::nullopt, "unknown"},
      {"no CapEff line", 999, "Name:\tx\nCapPrm:\t0000000000000000\n", "unknown"},
      {"garbled mask", 999, "CapEff:\tzz\n", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(privilegeFrom(c.euid, c.status), c.want) << c.what;
}

// The status text of a process as the packaged unit starts it, with one line changed.
std::string hardenedStatus(std::string_view key = "", std::string_view value = "") {
  const std::pair<std::string_view, std::string_view> lines[] = {
      {"Name", "qvwarden"},
      {"Uid", "994\t994\t994\t994"},
      {"CapInh", "0000000000000000"},
      {"CapPrm", "0000000000000000"},
      {"CapEff", "0000000000000000"},
      {"CapBnd", "0000000000000000"},
      {"CapAmb", "0000000000000000"},
      {"NoNewPrivs", "1"},
      {"Seccomp", "2"},
  };
  std::string text;
  for (const auto& [k, v] : lines) {
    if (k == key && value == "<none>") continue;
    text += std::string(k) + ":\t" + std::string(k == key ? value : v) + "\n";
  }
  return text;
}

// Hardened needs a non-root uid, NoNewPrivs set to 1 and every capability set zero, the bounding
// set included. CapAmb may be absent, but a missing or garbled CapEff line, a missing NoNewPrivs
// line or no status text gives false.
TEST(PrivilegeTest, HardenedOnlyWithNoNewPrivilegesAndNoCapabilityAtAll) {
  struct Case {
    const char* what;
    unsigned euid;
    std::optional<std::string> status;
    bool want;
  } cases[] = {
      {"as the packaged unit runs it", 994, hardenedStatus(), true},
      {"a kernel without the ambient set", 994, hardenedStatus("CapAmb", "<none>"), true},
      {"root, even without capabilities", 0, hardenedStatus(), false},
      {"no-new-privileges off", 994, hardenedStatus("NoNewPrivs", "0"), false},
      {"no NoNewPrivs line", 994, hardenedStatus("NoNewPrivs", "<none>"), false},
      {"the default bounding set", 994, hardenedStatus("CapBnd", "000001ffffffffff"), false},
      {"a permitted capability", 994, hardenedStatus("CapPrm", "0000000000000400"), false},
      {"an inheritable capability", 994, hardenedStatus("CapInh", "0000000000000400"), false},
      {"an ambient capability", 994, hardenedStatus("CapAmb", "0000000000002000"), false},
      {"no CapEff line", 994, hardenedStatus("CapEff", "<none>"), false},
      {"garbled mask", 994, hardenedStatus("CapEff", "zz"), false},
      {"status unreadable", 994, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> status;
    // The view points into the case's own string, which lives in the array for the whole loop.
    if (c.status) status = *c.status;
    EXPECT_EQ(processHardenedFrom(c.euid, status), c.want) << c.what;
  }
}

// Each case builds one path in a fresh temporary directory. Only a real 0700 directory owned by
// root with no ACL entry reads private. Any group or other bit, another owner, a symbolic link or
// a regular file reads broad, and a missing path reads unknown.
TEST(StateProtectionTest, ModeOwnerAclAndLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown and ACLs on another user's behalf need root";
  const std::string setfacl = "/usr/bin/setfacl";
  struct Case {
    const char* what;
    std::function<std::string(const testing::TempDir&)> make;  // the path to judge
    const char* want;
  };
  // The mode is set after creation because create_directory is subject to the umask.
  auto dirWithMode = [](const testing::TempDir& t, mode_t mode) {
    std::string d = t.file("state");
    std::filesystem::create_directory(d);
    ::chmod(d.c_str(), mode);
    return d;
  };
  std::vector<Case> cases = {
      {"0700 owned by root", [&](const testing::TempDir& t) { return dirWithMode(t, 0700); }, "private"},
      {"0750", [&](const testing::TempDir& t) { return dirWithMode(t, 0750); }, "broad"},
      {"0701", [&](const testing::TempDir& t) { return dirWithMode(t, 0701); }, "broad"},
      {"owned by nobody",
       [&](const testing::TempDir& t) {
         std::string d = dirWithMode(t, 0700);
         // The case name marks 65534 as nobody. Only root may hand the directory to another owner,
         // hence the skip above.
         EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         return d;
       },
       "broad"},
      {"a symbolic link to a private directory",
       [&](const testing::TempDir& t) {
         std::string d = dirWithMode(t, 0700);
         // The link's target is itself private, so only refusing to follow the link makes this
         // case broad.
         std::filesystem::create_directory_symlink(d, t.file("link"));
         return t.file("link");
       },
       "broad"},
      {"a file", [&](const testing::TempDir& t) { return t.write("state", "x", 0600); }, "broad"},
      {"missing", [&](const testing::TempDir& t) { return t.file("absent"); }, "unknown"},
  };
  if (std::filesystem::exists(setfacl)) {
    cases.push_back({"0700 with an ACL entry for nobody",
                     [&](const testing::TempDir& t) {
                       // Here the mode alone may already show the ACL mask in the group bits. The
                       // next case takes that cue away.
                       std::string d = dirWithMode(t, 0700);
                       auto r = testing::runProcess({setfacl, "-m", "u:nobody:rx", d}, {"PATH=/usr/bin:/bin"});
                       EXPECT_EQ(r.status, 0) << r.err;
                       return d;
                     },
                     "broad"});
    // chmod rewrites the ACL mask, so the mode reads 0700 again while the
    // entry stays: only the attribute shows it.
    cases.push_back({"an ACL entry behind a 0700 mode",
                     [&](const testing::TempDir& t) {
                       std::string d = dirWithMode(t, 0700);
                       auto r = testing::runProcess({setfacl, "-m", "u:nobody:rx", d}, {"PATH=/usr/bin:/bin"});
                       EXPECT_EQ(r.status, 0) << r.err;
                       ::chmod(d.c_str(), 0700);
                       return d;
                     },
                     "broad"});
  } else {
    // A missing setfacl fails the test instead of skipping it, so the ACL cases cannot drop out
    // unnoticed.
    ADD_FAILURE() << "setfacl missing: scripts/setup.sh installs acl";
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir t;
    ::chmod(t.path().c_str(), 0755);
    EXPECT_EQ(stateProtection(c.make(t)), c.want);
  }
}

}  // namespace
}  // namespace qv::platform
