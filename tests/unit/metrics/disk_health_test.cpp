/*
 * Checks the SMART and disk-health helpers. The report parsers take smartctl text and return a
 * status, a bad-sector count and a model. DiskHealth turns device records plus read-only mounts
 * into failing() and a summary line. SmartCache runs under FakeRunner and FakeClock: it looks for
 * smartctl on a search path, scans for devices, probes each one and caches the result for the
 * rescan interval. Readers get the previous result while a scan is still running. The last test
 * covers telling disk repair programs apart by process name.
 */
#include "metrics/disk_health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/fakes/fake_runner.h"

namespace qv {
namespace {

// Abridged smartctl 7.3 reports of the kinds seen on real hosts.
constexpr std::string_view kAtaPassed =
    R"(smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.1.0] (local build)
=== START OF INFORMATION SECTION ===
Model Family:     Samsung based SSDs
Device Model:     Samsung SSD 860 EVO 500GB
Serial Number:    S3Z1NB0K123456

=== START OF READ SMART DATA SECTION ===
SMART overall-health self-assessment test result: PASSED

ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED RAW_VALUE
  5 Reallocated_Sector_Ct   0x0033   100   100   010    Pre-fail  Always       -       8
  9 Power_On_Hours          0x0032   095   095   000    Old_age   Always       -       21344
197 Current_Pending_Sector  0x0032   100   100   000    Old_age   Always       -       3
)";

// A FAILED! verdict together with a FAILING_NOW attribute whose raw value carries a parenthesised
// suffix.
constexpr std::string_view kAtaFailingNow = R"(Device Model:     WDC WD10EZEX-08WN4A0
SMART overall-health self-assessment test result: FAILED!
  5 Reallocated_Sector_Ct   0x0033   001   001   036    Pre-fail  Always   FAILING_NOW 12(3)
197 Current_Pending_Sector  0x0032   200   200   000    Old_age   Always       -       0
)";

// There is no verdict line, only a FAILING_NOW attribute, and that alone gives failing.
constexpr std::string_view kAttributeFailingOnly = R"(Device Model:     ST2000DM008
  5 Reallocated_Sector_Ct   0x0033   001   001   036    Pre-fail  Always   FAILING_NOW 2000
)";

// The model comes from the "Model Number" line, and with no attribute 5 or 197 there is no count.
constexpr std::string_view kNvme = R"(=== START OF INFORMATION SECTION ===
Model Number:                       Samsung SSD 970 EVO Plus 1TB
=== START OF SMART DATA SECTION ===
SMART overall-health self-assessment test result: PASSED
Critical Warning:                   0x00
Media and Data Integrity Errors:    0
)";

// The status comes from the "SMART Health Status: OK" line; there is no model line, so the model
// is empty.
constexpr std::string_view kScsi = R"(Vendor:               SEAGATE
Product:              ST4000NM0023
SMART Health Status: OK
)";

// With no verdict line at all the status is unknown.
constexpr std::string_view kUnknown =
    "Device Model: QEMU HARDDISK\nSMART support is: Unavailable\n";

TEST(SmartReportTest, StatusBadSectorsModel) {
  struct Case {
    const char* what;
    std::string_view report;
    std::string status;
    std::optional<int64_t> bad;
    std::string model;
  };
  // The bad-sector count is the sum of the raw values of attributes 5 and 197. 8 + 3 gives 11 for
  // the passed ATA report, and "12(3)" reads as 12, plus 0.
  std::vector<Case> cases = {
      {"ATA passed with counters", kAtaPassed, "ok", 11, "Samsung SSD 860 EVO 500GB"},
      {"ATA failed, raw 12(3)", kAtaFailingNow, "failing", 12, "WDC WD10EZEX-08WN4A0"},
      {"FAILING_NOW without a verdict line", kAttributeFailingOnly, "failing", 2000, "ST2000DM008"},
      {"NVMe", kNvme, "ok", std::nullopt, "Samsung SSD 970 EVO Plus 1TB"},
      {"SCSI", kScsi, "ok", std::nullopt, ""},
      {"no verdict", kUnknown, "unknown", std::nullopt, "QEMU HARDDISK"},
      {"both verdicts count as ok",
       "self-assessment test result: PASSED\nself-assessment test result: FAILED\n", "ok",
       std::nullopt, ""},
      {"zero counters are present",
       "  5 Reallocated_Sector_Ct - 0\n197 Current_Pending_Sector - 0\n", "unknown", 0, ""},
      {"unparsable counter skipped", "  5 Reallocated_Sector_Ct - lots\n", "unknown", std::nullopt,
       ""},
      {"a sum past the largest count stops there",
       "  5 Reallocated_Sector_Ct - 9223372036854775807\n197 Current_Pending_Sector - 1\n",
       "unknown", INT64_MAX, ""},
      {"a sum past the smallest stops there",
       "  5 Reallocated_Sector_Ct - -9223372036854775808\n197 Current_Pending_Sector - -1\n",
       "unknown", INT64_MIN, ""},
  };
  // Zero counters give 0, not nullopt, so a clean count stays distinct from a missing one. Sums
  // stop at the int64 limits instead of overflowing.
  for (const auto& c : cases) {
    EXPECT_EQ(smartStatusFromReport(c.report), c.status) << c.what;
    EXPECT_EQ(badSectorsFromReport(c.report), c.bad) << c.what;
    EXPECT_EQ(smartctlModel(c.report), c.model) << c.what;
  }
}

TEST(DiskHealthTest, FailingAndSummary) {
  DiskHealth h;
  h.devices = {{"/dev/sda", "failing", std::nullopt, false, ""},
               {"/dev/sdb", "ok", 11, false, ""},
               {"/dev/sdc", "ok", 0, true, ""}};
  // sda's failing status alone makes the record failing.
  EXPECT_TRUE(h.failing());
  // The summary names each failing device and each device with a non-zero count; sdc, with 0, is
  // left out.
  EXPECT_EQ(h.summary(), "/dev/sda SMART failing; /dev/sdb has 11 bad sectors");
  h.readOnlyMounts = {"/", "/srv"};
  // Read-only mounts are appended after the device parts as one comma-separated group.
  EXPECT_EQ(h.summary(),
            "/dev/sda SMART failing; /dev/sdb has 11 bad sectors; read-only filesystem: /, /srv");

  DiskHealth healthy;
  healthy.devices = {{"/dev/sdc", "ok", 0, true, ""},
                     {"/dev/sdd", "unknown", std::nullopt, false, ""}};
  // An unknown status and a zero count are not failing and add nothing to the summary.
  EXPECT_FALSE(healthy.failing());
  EXPECT_EQ(healthy.summary(), "");
}

TEST(WholeDiskNameTest, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The /dev/ prefix and a partition suffix are removed: digits after an sd name, p plus digits
  // after an nvme name, s plus digits after a disk name. nvme0n1px is kept whole because "px" is
  // not a partition number, and blank input gives an empty name.
  std::vector<Case> cases = {{"/dev/sda1", "sda"},
                             {"sda", "sda"},
                             {"/dev/nvme0n1p2", "nvme0n1"},
                             {"nvme0n1", "nvme0n1"},
                             {"nvme0n1px", "nvme0n1px"},
                             {"disk0s1", "disk0"},
                             {"disk2", "disk2"},
                             {" /dev/ ", ""},
                             {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(wholeDiskName(c.in), c.want) << c.in;
}

TEST(SmartScanTest, DeviceTypeKeptAndListBounded) {
  // Each accepted line yields the device path and its -d type, and the text after # is ignored.
  auto devs = parseSmartctlScan(
      "/dev/sda -d sat # /dev/sda [SAT], ATA device\n"
      "/dev/nvme0 -d nvme # /dev/nvme0, NVMe device\n"
      "/dev/bus/0 -d megaraid,0 # /dev/bus/0 [megaraid_disk_00], SCSI device\n"
      "/dev/sdx -d $(reboot) # hostile type dropped\n"
      "# comment line\n"
      "sdb -d scsi\n");
  // Four devices result. The type with shell characters is dropped but its device is kept with an
  // empty type, the comment line is skipped, and "sdb" without a /dev path is not taken.
  ASSERT_EQ(devs.size(), 4u);
  EXPECT_EQ(devs[0].type, "sat");
  EXPECT_EQ(devs[1].path, "/dev/nvme0");
  EXPECT_EQ(devs[2].type, "megaraid,0");
  EXPECT_EQ(devs[3].type, "");

  std::string twenty;
  for (int i = 0; i < 20; ++i)
    twenty += "/dev/sd" + std::string(1, static_cast<char>('a' + i)) + " -d sat\n";
  // Twenty scanned devices are cut to 16.
  EXPECT_EQ(parseSmartctlScan(twenty).size(), 16u);
}

// A search path holding a stand-in smartctl (the fake runner answers for it).
struct ToolDir {
  // The script exits 1 if it is ever really run. Only its presence and execute bit matter, since
  // FakeRunner answers every smartctl command.
  ToolDir() { dir.write("smartctl", "#!/bin/sh\nexit 1\n", 0755); }
  std::string path() const { return dir.path(); }
  qv::testing::TempDir dir;
};

TEST(SmartCacheTest, ScanProbesEachDeviceOnceAndMarksTheSystemDisk) {
  ToolDir tools;
  testing::FakeRunner runner;
  // /dev/sdb has no -d type, so its probe below runs without -d.
  runner.answer("smartctl --scan",
                "/dev/sda -d sat # x\n/dev/nvme0 -d nvme # y\n/dev/sdb # blank report\n");
  runner.answer("smartctl -H -A -i -d sat /dev/sda", std::string(kAtaPassed),
                4);  // non-zero status still parsed
  runner.answer("smartctl -H -A -i -d nvme /dev/nvme0", std::string(kNvme));
  // A blank report gives no device record, so only two devices are kept.
  runner.answer("smartctl -H -A -i /dev/sdb", "   \n");
  qv::testing::FakeClock clock;
  // The system-disk callback names nvme0n1, which marks /dev/nvme0 as the system disk.
  SmartCache cache(
      runner, clock, [] { return std::set<std::string>{"nvme0n1"}; }, tools.path());
  auto h = diskHealthInfo(cache, {});
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->smartAvailable);
  EXPECT_EQ(h->source, "smartctl");
  ASSERT_EQ(h->devices.size(), 2u);
  EXPECT_EQ(h->devices[0].badSectors, 11);
  EXPECT_FALSE(h->devices[0].system);
  EXPECT_TRUE(h->devices[1].system);

  size_t calls = runner.calls().size();
  // 899 seconds is one second short of the rescan interval, so the cache answers without running
  // anything.
  clock.advance(std::chrono::seconds(899));
  diskHealthInfo(cache, {});
  EXPECT_EQ(runner.calls().size(), calls) << "within 15 minutes nothing runs";
  clock.advance(std::chrono::seconds(1));
  diskHealthInfo(cache, {});
  EXPECT_GT(runner.calls().size(), calls) << "at 15 minutes it scans again";
}

TEST(SmartCacheTest, NoSmartctlGivesNothingAndStartsNothing) {
  qv::testing::TempDir empty;
  testing::FakeRunner runner;
  qv::testing::FakeClock clock;
  // With no smartctl in the search directory, no scan is attempted and the result is empty.
  SmartCache cache(runner, clock, nullptr, empty.path());
  EXPECT_FALSE(diskHealthInfo(cache, {}));
  EXPECT_TRUE(runner.calls().empty());

  // Present but silent: one scan, not repeated within the interval.
  ToolDir tools;
  SmartCache silent(runner, clock, nullptr, tools.path());
  EXPECT_FALSE(diskHealthInfo(silent, {}));
  EXPECT_FALSE(diskHealthInfo(silent, {}));
  // An empty scan is cached like a full one, so the second call within the interval runs nothing.
  EXPECT_EQ(runner.calls(), (std::vector<std::string>{"smartctl --scan"}));
  // Read-only mounts alone still make a record.
  auto h = diskHealthInfo(cache, {"/"});
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->smartAvailable);
  EXPECT_TRUE(h->failing());
}

TEST(SmartCacheTest, ConcurrentReadersDuringAScanGetThePreviousValue) {
  ToolDir tools;
  testing::FakeRunner runner;
  runner.answer("smartctl --scan", "/dev/sda\n");
  runner.answer("smartctl -H -A -i /dev/sda", std::string(kAtaPassed));
  qv::testing::FakeClock clock;
  SmartCache cache(runner, clock, nullptr, tools.path());
  // The first read scans at once and fills the cache with one device.
  ASSERT_EQ(cache.cachedSMARTDevices().devices.size(), 1u);
  // Moving the clock forward one full interval makes the next read start a rescan.
  clock.advance(kSmartRescanInterval);

  std::mutex m;
  std::condition_variable cv;
  bool inScan = false, release = false;
  // The hook signals inScan and then blocks inside the rescan's scan command until release is set,
  // so the main thread knows the scan is under way and still open.
  runner.onCall = [&](const std::string& line) {
    if (line != "smartctl --scan") return;
    std::unique_lock lock(m);
    inScan = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  // This thread performs the rescan and stays blocked in it until released.
  std::thread scanner([&] { cache.cachedSMARTDevices(); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return inScan; });
  }
  // The scan is held open inside smartctl; this reader must not wait for it.
  auto during = cache.cachedSMARTDevices();
  // The reader gets the cached one-device result from before the rescan.
  EXPECT_EQ(during.devices.size(), 1u);
  EXPECT_EQ(during.source, "smartctl");
  {
    std::lock_guard lock(m);
    // release is set under the lock and then notified, so the blocked hook can return and the
    // scanner thread can be joined.
    release = true;
  }
  cv.notify_all();
  scanner.join();
}

TEST(DiskRepairTest, ProgramNames) {
  struct Case {
    const char* platform;
    const char* name;
    const char* want;
  };
  // Windows names match regardless of case, with the directory and .exe removed. On Linux, chkdsk
  // is not a repair program. Names that begin with fsck. are, but fsckx is not. Paths are cut to
  // their base name.
  std::vector<Case> cases = {
      {"windows", "CHKDSK.EXE", "chkdsk"},
      {"windows", "C:\\Windows\\System32\\chkdsk.exe", "chkdsk"},
      {"linux", "chkdsk", ""},
      {"linux", "fsck.ext4", "fsck.ext4"},
      {"linux", "fsckx", ""},
      {"linux", "/sbin/e2fsck", "e2fsck"},
      {"linux", "fsck.", "fsck."},
      {"linux", "xfs_repair", "xfs_repair"},
      {"linux", "  ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(canonicalDiskRepairProcess(c.platform, c.name), c.want) << c.name;

  std::vector<platform::ProcessEntry> procs = {{1, "init", {"init"}}, {90, "e2fsck", {"e2fsck"}}};
  // Of the two processes, only e2fsck is a repair program, and its name is reported.
  auto a = diskRepairActivityFrom(procs);
  EXPECT_TRUE(a.known);
  EXPECT_EQ(a.name, "e2fsck");
  // With no process list the activity is marked not known.
  EXPECT_FALSE(diskRepairActivityFrom(std::nullopt).known);
  EXPECT_TRUE(currentDiskRepairActivity().known) << "this machine's /proc is readable";
}

}  // namespace
}  // namespace qv
