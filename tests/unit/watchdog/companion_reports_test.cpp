/*
 * Covers reading a companion's files from one directory. sentinelReport reports whether the
 * companion is installed and running, where running depends on the heartbeat's age against the
 * stated interval. The read*Report functions decode known fields, add defaults for absent ones and
 * drop everything else. Files that are malformed, too large, linked or unsafely owned or permitted
 * count as unreadable rather than as errors. serverAppAction only validates its argument and
 * refuses on this platform.
 */
#include "watchdog/companion_reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/time_text.h"
#include "support/temp_dir.h"

namespace qv::watchdog {
namespace {

using std::chrono::seconds;

// A fixed wall time makes every heartbeat age exact.
const Clock::WallTime kNow{seconds{1765800000}};

// The heartbeat is written age seconds before kNow; a negative age puts it in the future.
std::string statusWith(int64_t intervalSec, seconds age) {
  return R"({"schema":1,"heartbeat":")" + formatRFC3339(kNow - age) +
         R"(","intervalSec":)" + std::to_string(intervalSec) + "}";
}

TEST(CompanionReportsTest, DirectoryComesFromTheVariableOrTheDefault) {
  // An empty variable selects the default directory.
  EXPECT_EQ(sentinelDirFrom(""), "/var/lib/quorvane-sentinel");
  EXPECT_EQ(sentinelDirFrom("/tmp/companion"), "/tmp/companion");
}

TEST(CompanionReportsTest, NoDirectoryMeansNotInstalledAndNoReports) {
  const std::string dir = "/nonexistent/companion-dir";
  // Without the directory, the report is only installed:false and running:false, and every reader
  // returns nothing.
  EXPECT_EQ(sentinelReport(dir, kNow), Json::parse(R"({"installed":false,"running":false})"));
  EXPECT_FALSE(readKeychainReport(dir));
  EXPECT_FALSE(readServerAppReport(dir));
  EXPECT_FALSE(readCrashReportSummary(dir));
}

// The window is max(3 × interval, 120 s). An interval of 60 gives 180 s, so 170 s is running and
// 190 s is not. An interval of 10 gives 30 s, raised to 120, so 100 s is running and 130 s is not.
// Age is measured either way from now. An INT64_MAX interval must not overflow when tripled, and a
// negative interval still gets the 120 s floor.
TEST(CompanionReportsTest, HeartbeatWindowIsThreeIntervalsButAtLeastTwoMinutes) {
  struct Case {
    const char* name;
    std::string status;
    bool running;
  };
  const Case cases[] = {
      {"170 s under 60", statusWith(60, seconds(170)), true},
      {"190 s under 60", statusWith(60, seconds(190)), false},
      {"100 s under 10", statusWith(10, seconds(100)), true},
      {"130 s under 10", statusWith(10, seconds(130)), false},
      {"ahead counts the same", statusWith(60, seconds(-170)), true},
      {"huge interval does not wrap", statusWith(INT64_MAX, seconds(100000)), true},
      {"negative interval", statusWith(-100, seconds(100)), true},
      {"no heartbeat", R"({"intervalSec":60})", false},
      {"bad heartbeat", R"({"heartbeat":"yesterday","intervalSec":60})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir dir;
    dir.write(kSentinelStatusFile, c.status);
    Json report = sentinelReport(dir.path(), kNow);
    // A status file exists in every case, so installed holds even when running is false.
    EXPECT_EQ(report["installed"], true);
    EXPECT_EQ(report["running"], c.running);
  }
}

// The upper-case SSHARMED key still fills sshArmed. Unknown keys vanish, the empty gateway is
// omitted, and missing fields appear with zero values in a fixed order. snoozedUntil is kept as
// given.
TEST(CompanionReportsTest, StatusIsDecodedIntoItsFieldsInOrderWithOmissions) {
  qv::testing::TempDir dir;
  const std::string heartbeat = formatRFC3339(kNow);
  dir.write(kSentinelStatusFile, R"({"SSHARMED":true,"extra":{"x":1},"heartbeat":")" + heartbeat +
                                     R"(","intervalSec":60,"gateway":"","snoozedUntil":"later"})");
  Json report = sentinelReport(dir.path(), kNow);
  EXPECT_EQ(encodeJson(report),
            R"({"installed":true,"running":true,"schema":0,"version":"","heartbeat":")" +
                heartbeat +
                R"(","intervalSec":60,"policyStale":false,"enabled":false,"sshArmed":true,)"
                R"("networkArmed":false,"triggerMinutes":0,"snoozedUntil":"later"})");
}

TEST(CompanionReportsTest, BrokenOrUnsafeFilesAreUnreadable) {
  struct Case {
    const char* name;
    std::string content;
    unsigned mode;
    bool link = false;
    uid_t owner = 0;  // 0: leave as written
    bool dirGroupWritable = false;
  };
  const std::string fine = statusWith(60, seconds(0));
  const Case cases[] = {
      {"not JSON", "{not json", 0600},
      {"not an object", "[1,2]", 0600},
      {"wrong type", R"({"intervalSec":"60"})", 0600},
      {"over the limit", std::string(kSentinelStatusLimit + 1, ' '), 0600},
      {"a link", fine, 0600, true},
      {"group-writable", fine, 0620},
      {"world-writable", fine, 0602},
      {"foreign owner", fine, 0600, false, 4242},
      {"directory group-writable", fine, 0600, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::TempDir dir;
    // In the link case the real file gets another name, and the status file name becomes a symlink
    // to it.
    std::string real = dir.write(c.link ? "real.json" : std::string(kSentinelStatusFile), c.content, c.mode);
    ::chmod(real.c_str(), c.mode);
    if (c.link) std::filesystem::create_symlink(real, dir.file(kSentinelStatusFile));
    if (c.owner != 0) {
      // GTEST_SKIP returns from the whole test, so the cases after this one run only as root.
      if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
      ASSERT_EQ(::chown(real.c_str(), c.owner, c.owner), 0);
    }
    if (c.dirGroupWritable) ::chmod(dir.path().c_str(), 0770);
    // An unreadable status still counts as installed, but not running, and no other fields are
    // added.
    EXPECT_EQ(sentinelReport(dir.path(), kNow), Json::parse(R"({"installed":true,"running":false})"));
    ::chmod(dir.path().c_str(), 0700);
  }
  // The same file with safe permissions is read.
  qv::testing::TempDir dir;
  // Group read (0640) is accepted; only group or world write bits make the file unsafe.
  dir.write(kSentinelStatusFile, fine, 0640);
  EXPECT_EQ(sentinelReport(dir.path(), kNow)["running"], true);
}

// Each reader keeps known fields and fills defaults, including inside nested records. It drops
// unknown keys such as secret and junk and a null lastFix, and keeps 9000000000 intact past the
// 32-bit range.
TEST(CompanionReportsTest, ReportsKeepTheirFieldsAndNestedRecords) {
  qv::testing::TempDir dir;
  dir.write(kKeychainReportFile,
            R"({"schema":2,"unlockOK":true,"sizeBytes":9000000000,"secret":"drop me",)"
            R"("recreations":[{"id":"a","restored":false,"kept":true,"junk":1}],)"
            R"("lastRestore":{"at":"t","ok":true}})");
  dir.write(kServerAppReportFile,
            R"({"jobs":3,"looping":[{"label":"com.example.web","configLine":0,"zeroBytes":7}],)"
            R"("lastFix":null})");
  dir.write(kCrashReportFile,
            R"({"schema":1,"windowSec":600,"processes":[{"process":"php-fpm","count":4}]})");
  auto keychain = readKeychainReport(dir.path());
  ASSERT_TRUE(keychain);
  EXPECT_EQ(encodeJson(*keychain),
            R"({"schema":2,"version":"","checkedAt":"","unlockOK":true,"sizeBytes":9000000000,)"
            R"("autoRestore":false,"recreations":[{"id":"a","sizeBytes":0,"original":false,)"
            R"("kept":true,"seenAt":""}],"lastRestore":{"at":"t","source":"","ok":true,)"
            R"("manual":false,"detail":""}})");
  auto serverApp = readServerAppReport(dir.path());
  ASSERT_TRUE(serverApp);
  EXPECT_EQ(encodeJson(*serverApp),
            R"({"schema":0,"version":"","checkedAt":"","jobs":3,"looping":[{"label":)"
            R"("com.example.web","name":"","state":"","runs":0,"recent":0,"looping":false,)"
            R"("zeroBytes":7,"canTurnOff":false,"canRepair":false}]})");
  auto crashes = readCrashReportSummary(dir.path());
  ASSERT_TRUE(crashes);
  EXPECT_EQ(encodeJson(*crashes),
            R"({"schema":1,"checkedAt":"","windowSec":600,"processes":[{"process":"php-fpm",)"
            R"("count":4,"last":""}]})");

  // A nested field of the wrong shape (an object instead of an array, or text instead of a number)
  // makes the whole report unreadable.
  dir.write(kKeychainReportFile, R"({"recreations":{"id":"a"}})");
  dir.write(kServerAppReportFile, R"({"looping":[{"runs":"many"}]})");
  EXPECT_FALSE(readKeychainReport(dir.path()));
  EXPECT_FALSE(readServerAppReport(dir.path()));
}

// On this platform, a well-formed label|off or label|repair gets the macOS-only answer and
// anything else gets the usage answer. The label must be 3 to 128 characters with no leading '-',
// and the argument must contain exactly one '|'.
TEST(CompanionReportsTest, ServerAppFixOnlyAnswers) {
  struct Case {
    const char* argument;
    const char* want;
  };
  const char* macOnly = "the Server.app guard runs only on macOS";
  const char* choose = "choose a crash-looping service the guard listed, and off or repair";
  const Case cases[] = {
      {"com.example.web|repair", macOnly},
      {"abc|off", macOnly},
      {"ab|off", choose},
      {"com.example.web", choose},
      {"com.example.web|restart", choose},
      {"-bad.label|off", choose},
      {"com.example.web|off|more", choose},
      {"", choose},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    Outcome got = serverAppAction(c.argument);
    EXPECT_EQ(got.output, c.want);
    EXPECT_FALSE(got.ok);
  }
  EXPECT_EQ(serverAppAction(std::string(128, 'a') + "|off").output, macOnly);
  EXPECT_EQ(serverAppAction(std::string(129, 'a') + "|off").output, choose);
}

}  // namespace
}  // namespace qv::watchdog
