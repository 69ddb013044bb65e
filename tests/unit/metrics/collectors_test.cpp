/*
 * Checks the metric collectors on fixed input, first one by one and then together through
 * MetricsCollector. Each parser gets a string or struct and its result is compared directly, with
 * edge cases laid out in tables. The parsers cover temperature, the fail2ban log tail, GPU tool
 * output, BMC power, the mount table and CPU counters. Snapshot and disk-health JSON are checked
 * for key order and for which values are left out or written as null. Two whole-collector tests
 * build /proc, /sys and a tool directory in a TempDir, answer commands through FakeRunner, and use
 * FakeClock to fix time so ban stamps can be placed relative to it.
 */
#include "metrics/collectors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "metrics/metrics_collector.h"
#include "metrics/metrics_snapshot.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/fakes/fake_runner.h"
#include "unit/metrics/fixture_services.h"

namespace qv {
namespace {

// "YYYY-MM-DD HH:MM:SS,mmm", the stamp fail2ban starts its lines with.
std::string banLogStamp(LocalTime t) {
  using namespace std::chrono;
  // floor<days> gives local midnight, so t - day is the time of day that hh_mm_ss splits up;
  // 10:30:00 on a day yields hours 10 and minutes 30.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  char buf[32];
  // Every field is zero-padded to a fixed width so the result has the full stamp shape
  // countBanLines accepts, and the subsecond count fills the three digits after the comma.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d,%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return buf;
}

TEST(TemperatureTest, Readings) {
  struct Case {
    std::vector<double> raw;
    std::optional<double> want;
  };
  // A reading of 45000 gives 45 and -1500 gives -1.5, while 151 and -41 give nothing. With several
  // readings the highest accepted one wins: 200000 is refused, leaving 61 over 38. A NaN reading
  // is skipped.
  std::vector<Case> cases = {
      {{45000}, 45},   {{-1500}, -1.5},        {{151}, std::nullopt},     {{-41}, std::nullopt},
      {{}, std::nullopt}, {{38000, 61000, 200000}, 61}, {{NAN, 40}, 40},
  };
  for (const auto& c : cases) EXPECT_EQ(hostTemperatureFromReadings(c.raw), c.want) << ::testing::PrintToString(c.raw);
}

TEST(BanCountTest, OnlyTheLast2000Lines) {
  using namespace std::chrono;
  // The clock reads 10:30 local time on the same day as the stamps below, so each of those ban
  // lines is half an hour old.
  const LocalTime now{local_days{2026y / December / 15}.time_since_epoch() + hours(10) +
                      minutes(30)};
  const std::string ban = "2026-12-15 10:00:00,000 fail2ban.actions [1]: NOTICE [sshd] Ban 192.0.2.1\n";
  std::string log;
  for (int i = 0; i < 3000; ++i) log += ban;
  // 3000 fresh ban lines count as 2000, so only the last 2000 lines of the log are examined.
  EXPECT_EQ(countBanLines(log, now), 2000);
  // The Unban line and the bare "Ban" with no stamp add nothing, so only the middle line counts.
  EXPECT_EQ(countBanLines("2026-12-15 10:00:00,000 x Unban 192.0.2.1\n" + ban + "Ban\n", now), 1);
  EXPECT_EQ(countBanLines("", now), 0);
}

TEST(BanCountTest, OnlyStampedBansOfTheLastHour) {
  using namespace std::chrono;
  // 2026-12-15 10:30:00,000 in local civil time.
  const LocalTime now{local_days{2026y / December / 15}.time_since_epoch() + hours(10) +
                      minutes(30)};
  struct Case {
    const char* line;
    int64_t want;
  };
  // The window is closed at both ends with millisecond precision. Exactly one hour before now and
  // exactly now both count, one millisecond outside either end does not, and a stamp a year back
  // is stale.
  std::vector<Case> cases = {
      {"2026-12-15 10:29:59,999 fail2ban.actions [1]: NOTICE [sshd] Ban 192.0.2.1", 1},
      {"2026-12-15 09:30:00,000 fail2ban.actions [1]: NOTICE [sshd] Ban 192.0.2.1", 1},
      {"2026-12-15 10:30:00,000 fail2ban.actions [1]: NOTICE [sshd] Ban 192.0.2.1", 1},
      {"2026-12-15 09:29:59,999 fail2ban.actions [1]: NOTICE [sshd] Ban 192.0.2.1", 0},
      {"2026-12-15 10:30:00,001 fail2ban.actions [1]: NOTICE [sshd] Ban 192.0.2.1", 0},
      {"2025-12-15 10:29:00,000 fail2ban.actions [1]: NOTICE [sshd] Ban 192.0.2.1", 0},
      {"2026-12-15 10:29:00,000 fail2ban.actions [1]: NOTICE [sshd] Restore Ban 192.0.2.1", 0},
      {"2026-12-15 10:29:00,000 fail2ban.actions [1]: NOTICE [sshd] Unban 192.0.2.1", 0},
      {"fail2ban.actions [1]: NOTICE [sshd] Ban 192.0.2.1", 0},
      {"2026-12-15 10:29 fail2ban.actions [1]: NOTICE [sshd] Ban 192.0.2.1", 0},
      {"2026-13-15 10:29:00,000 fail2ban.actions [1]: NOTICE [sshd] Ban 192.0.2.1", 0},
      {" 2026-12-15 10:29:00,000 fail2ban.actions [1]: NOTICE [sshd] Ban 192.0.2.1", 0},
  };
  // Restore Ban, Unban, a missing or minute-only stamp, month 13 and a leading space all give 0. A
  // line must begin with a valid full stamp and carry a plain Ban.
  for (const auto& c : cases) EXPECT_EQ(countBanLines(c.line, now), c.want) << c.line;

  // Still only the last 2000 lines of the tail.
  std::string log;
  for (int i = 0; i < 3000; ++i)
    log += "2026-12-15 10:00:00,000 fail2ban.actions [1]: NOTICE [sshd] Ban 192.0.2.1\n";
  EXPECT_EQ(countBanLines(log, now), 2000);
  // The stale line appended at the end pushes the oldest fresh line out of the 2000-line window
  // and is itself too old, so the count drops to 1999.
  EXPECT_EQ(countBanLines(log + "2026-12-15 08:00:00,000 x Ban 192.0.2.9\n", now), 1999);
}

TEST(GpuTest, NvidiaLines) {
  // A line needs all eight comma-separated fields. The third line has seven and is dropped, and
  // the trailing blank line yields nothing.
  auto gpus = parseNvidiaSmi(
      "0, NVIDIA GeForce RTX 3090, 54, 12, 1024, 24576, 112.50, 30\n"
      "1, Tesla T4, [N/A], 0, 0, 15360, [N/A], 0\n"
      "2, too, few, fields, 1, 2, 3\n\n");
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].name, "NVIDIA GeForce RTX 3090");
  EXPECT_EQ(gpus[0].powerW, 112.5);
  EXPECT_EQ(gpus[0].memTotalMB, 24576);
  EXPECT_EQ(gpus[1].index, 1);
  EXPECT_EQ(gpus[1].tempC, 0) << "not-available marker reads as 0";
  // A "[N/A]" power field also reads as 0.
  EXPECT_EQ(gpus[1].powerW, 0);
  EXPECT_EQ(gpus[1].memTotalMB, 15360);
  EXPECT_EQ(gpus[1].vendor, "nvidia");
}

TEST(GpuTest, RocmColumnsByHeader) {
  // A header with no data row gives no GPUs.
  EXPECT_TRUE(parseRocmSmi("device,Temperature (Sensor edge) (C)\n").empty());
  // Columns are located by their header text, and a blank line still takes up a row index.
  auto gpus = parseRocmSmi(
      "device,Temperature (Sensor edge) (C),GPU use (%),Average Graphics Package Power (W),"
      "VRAM Total Memory (B),VRAM Total Used Memory (B)\n"
      "card0,48.0,7,35.0,17163091968,1048576\n"
      "\n"
      "card1,50.0,x\n");
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].tempC, 48);
  EXPECT_EQ(gpus[0].utilPct, 7);
  EXPECT_EQ(gpus[0].powerW, 35);
  // 17163091968 bytes divided by 1048576 is exactly 16368 MiB.
  EXPECT_EQ(gpus[0].memTotalMB, 16368);
  EXPECT_EQ(gpus[0].memUsedMB, 1048576) << "exactly 1048576 is already MiB";
  EXPECT_EQ(gpus[1].name, "AMD GPU 2") << "blank lines count in the index";
  // The "x" in the use column does not parse and reads as 0.
  EXPECT_EQ(gpus[1].utilPct, 0);
  EXPECT_EQ(gpus[1].powerW, 0) << "short line";
}

TEST(PowerTest, BmcThenGpuSum) {
  // Only the "Instantaneous power reading" line is taken, despite its padding; the minimum line
  // below it is ignored.
  auto bmc = parseIpmiPowerReading(
      "\n    Instantaneous power reading:                   250 Watts\n    Minimum during sampling period: 10 Watts\n");
  EXPECT_EQ(bmc, 250);
  // A non-numeric reading gives nothing rather than 0.
  EXPECT_FALSE(parseIpmiPowerReading("Instantaneous power reading: n/a"));
  // A BMC reading is used on its own with system scope, even with no GPUs present.
  auto p = hostPowerFrom(bmc, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->source, "BMC / DCMI");
  EXPECT_EQ(p->scope, "system");

  std::vector<GPU> gpus(3);
  gpus[0].powerW = 100;
  gpus[1].powerW = 0;
  gpus[2].powerW = 200000;
  auto sum = hostPowerFrom(std::nullopt, gpus);
  ASSERT_TRUE(sum);
  // The 200000 W board is left out of the sum, so 100 + 0 gives 100.
  EXPECT_EQ(sum->watts, 100);
  EXPECT_EQ(sum->scope, "known-components");
  // With no BMC value and no GPUs there is no power record at all.
  EXPECT_FALSE(hostPowerFrom(std::nullopt, {}));
}

// DiskUsageReader that answers from a map keyed by mount point; a mount missing from the map reads
// as unavailable.
class TableUsage final : public DiskUsageReader {
 public:
  std::map<std::string, platform::FilesystemUsage> sizes;
  std::optional<platform::FilesystemUsage> usage(const std::string& m) override {
    auto it = sizes.find(m);
    if (it == sizes.end()) return std::nullopt;
    return it->second;
  }
};

TEST(DiskListTest, SizesAndReadOnlyMounts) {
  auto table = platform::parseMountTable(
      "/dev/sda1 / ext4 rw 0 0\n"
      "/dev/sdb1 /data xfs ro 0 0\n"        // every mount of the device read-only
      "/dev/sdc1 /backup ext4 rw 0 0\n"
      "/dev/sdc1 /backup-ro ext4 ro 0 0\n"  // a chosen read-only bind mount
      "/dev/sdd1 /empty ext4 rw 0 0\n"
      "/dev/sde1 /gone ext4 rw 0 0\n"
      "/dev/sr0 /cdrom iso9660 ro 0 0\n");
  TableUsage u;
  // Pairs are {total, free}: / has 1000 total and 250 free, so used is 750.
  u.sizes["/"] = {1000, 250};
  u.sizes["/data"] = {500, 600};  // more free than total: used is 0, never negative
  u.sizes["/backup"] = {100, 0};
  u.sizes["/empty"] = {0, 0};
  u.sizes["/cdrom"] = {700, 0};
  auto disks = disksFromMounts(table, u);
  std::vector<std::tuple<std::string, double, double>> got;
  for (const auto& d : disks) got.emplace_back(d.mount, d.usedBytes, d.totalBytes);
  // /backup-ro is absent because its device is already listed as /backup. /empty with total 0 and
  // /gone with no usage are dropped. The read-only /cdrom is still listed, at 700 used of 700.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, double, double>>{
                     {"/", 750, 1000}, {"/data", 0, 500}, {"/backup", 100, 100}, {"/cdrom", 700, 700}}));
  // Only /data is reported read-only: the device behind /backup-ro also has a writable mount, and
  // /cdrom is not reported.
  EXPECT_EQ(readOnlyDiskMounts(table), (std::vector<std::string>{"/data"}));
}

TEST(CpuTest, PercentBetweenReadings) {
  // Readings are {busy, total} counters; 50 more busy ticks over 100 more total ticks is 50%.
  EXPECT_EQ(cpuPercentBetween({100, 1000}, {150, 1100}), 50);
  EXPECT_FALSE(cpuPercentBetween({100, 1000}, {100, 1000})) << "no time passed";
  EXPECT_FALSE(cpuPercentBetween({100, 1000}, {50, 900})) << "counters went back";
}

TEST(SnapshotJsonTest, FieldOrderAndLeftOutRules) {
  MetricsSnapshot s;
  s.name = "web1";
  s.os = "Debian GNU/Linux 12 (bookworm)";
  s.arch = "amd64";
  s.uptimeSec = 42;
  s.cpuPct = std::numeric_limits<double>::quiet_NaN();
  // The infinite values here check that toJson never writes a non-finite number.
  s.load = std::vector<double>{0.5, std::numeric_limits<double>::infinity()};
  s.mem = {1, std::numeric_limits<double>::infinity()};
  s.net.interfaces = {{"eth0", true}};
  s.net.upInterfaces = 1;
  s.services = {{"nginx", true, true}};
  s.serviceInventory = ServiceInventoryInfo{"sysv", true, true};
  s.crashReporter = CrashReporterInfo{0, 0};
  s.persistentState = PersistentStateHealth{false, {{"config", "invalid"}}};
  Json j = toJson(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Keys come out in this fixed order, and disks, firewall and ips appear even though this
  // snapshot never sets them.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "name", "os", "arch", "uptimeSec", "cpuPct", "load", "mem",
                                            "disks", "net", "services", "serviceInventory", "firewall", "ips",
                                            "issueEvents", "crashReporter", "persistentState"}));
  EXPECT_TRUE(j["cpuPct"].is_null()) << "a non-finite value is never written";
  // The infinite load entry is dropped, leaving only 0.5.
  EXPECT_EQ(j["load"], Json::parse("[0.5]"));
  // An infinite memory total is written as 0 rather than being left out.
  EXPECT_EQ(j["mem"]["totalBytes"], 0.0);
  // An empty disk list is written as null.
  EXPECT_TRUE(j["disks"].is_null());
  EXPECT_FALSE(j["net"].contains("link"));
  // An unset ufw state is written as null, not false.
  EXPECT_TRUE(j["firewall"]["ufwActive"].is_null());
  EXPECT_EQ(j["persistentState"], Json::parse(R"({"healthy":false,"stores":[{"kind":"config","state":"invalid"}]})"));

  DiskHealth h;
  // Unset optional fields are left out: no badSectors for nullopt, no system flag when false and
  // no model when empty. The second device has all three written.
  h.devices = {{"/dev/sda", "ok", std::nullopt, false, ""}, {"/dev/nvme0", "ok", 0, true, "X"}};
  h.source = "smartctl";
  h.smartAvailable = true;
  EXPECT_EQ(encodeJson(toJson(h)),
            R"({"devices":[{"device":"/dev/sda","status":"ok"},{"device":"/dev/nvme0","status":"ok","badSectors":0,)"
            R"("system":true,"model":"X"}],"source":"smartctl","smartAvailable":true})");
}

TEST(CollectMetricsTest, FixtureHostWithoutOptionalTools) {
  qv::testing::TempDir dir;
  // Each fixture file mirrors a kernel source under the root the environment points at.
  dir.write("proc/uptime", "12345.67 2000.00\n");
  dir.write("proc/loadavg", "0.25 0.50 1.00 2/300 999\n");
  dir.write("proc/meminfo", "MemTotal: 2000 kB\nMemAvailable: 500 kB\n");
  dir.write("proc/stat", "cpu  10 0 10 80 0 0 0 0 0 0\n");
  // These comm files make nginx and systemd-coredump appear as running processes.
  dir.write("proc/31/comm", "nginx\n");
  dir.write("proc/32/comm", "systemd-coredump\n");
  dir.write("sys/class/thermal/thermal_zone0/temp", "47000\n");
  dir.write("mounts", "");
  // The placeholder keeps the tool directory existing but empty, so no optional tool is found on
  // the search path.
  dir.write("tools/.keep", "");
  testing::FakeRunner runner;
  qv::testing::FakeClock clock;
  MetricsEnvironment env;
  env.name = "web1";
  env.procRoot = dir.file("proc");
  env.sysRoot = dir.file("sys");
  env.mountTable = dir.file("mounts");
  env.searchPath = dir.file("tools");
  // This log path does not exist, and reading it must not stop the collection.
  env.fail2banLogs = {dir.file("none.log")};
  env.probeT3 = false;
  // With T3 probing off and no MySQL candidates, neither of them adds commands to the runner.
  env.mysqlCandidates = std::vector<std::string>{};
  MetricsHooks hooks;
  hooks.osPretty = [] { return std::string("Debian GNU/Linux 12 (bookworm)"); };
  hooks.issueEventTotal = [] { return int64_t{7}; };
  // nginx is set up here with an init script but no live pid. The test still expects it running,
  // with an nginx process present under env.procRoot.
  testing::FixtureServices services({{"nginx", false}});
  auto manager = services.manager();
  MetricsCollector collector(runner, clock, *manager, env, hooks);
  auto s = collector.collectMetrics();
  EXPECT_EQ(s.name, "web1");
  EXPECT_EQ(s.os, "Debian GNU/Linux 12 (bookworm)");
  // 12345.67 seconds truncates to 12345.
  EXPECT_EQ(s.uptimeSec, 12345);
  EXPECT_EQ(s.load, (std::vector<double>{0.25, 0.5, 1.0}));
  // MemTotal 2000 kB minus MemAvailable 500 kB is 1500 kB used, and times 1024 gives bytes.
  EXPECT_EQ(s.mem.usedBytes, 1500 * 1024.0);
  EXPECT_EQ(s.mem.totalBytes, 2000 * 1024.0);
  // 47000 in the thermal zone reads as 47.
  EXPECT_EQ(s.temperatureC, 47);
  EXPECT_TRUE(s.disks.empty());
  EXPECT_FALSE(s.diskHealth);
  ASSERT_EQ(s.services.size(), 1u);
  EXPECT_TRUE(s.services[0].running && s.services[0].managed);
  // The fixture manager has init.d scripts and no systemd run directory, so it reports sysv.
  EXPECT_EQ(s.serviceInventory->manager, "sysv");
  EXPECT_FALSE(s.firewall.ufwActive);
  EXPECT_FALSE(s.ips.fail2banRunning);
  EXPECT_TRUE(s.gpus.empty());
  EXPECT_FALSE(s.power);
  EXPECT_EQ(s.issueEvents, 7);
  // Expected 1 with one systemd-coredump process in the fixture.
  EXPECT_EQ(s.crashReporter->count, 1);
  EXPECT_TRUE(s.persistentState->healthy);
  EXPECT_TRUE(runner.calls().empty()) << "no optional tool is present, so nothing is started: "
                                      << ::testing::PrintToString(runner.calls());

  // Unreadable kernel files give the empty values.
  env.procRoot = dir.file("missing");
  // The hooks are empty, so there is no source for a pretty OS name and os falls back to "Linux".
  MetricsCollector bare(runner, clock, *manager, env, {});
  auto b = bare.collectMetrics();
  EXPECT_EQ(b.os, "Linux");
  EXPECT_EQ(b.uptimeSec, 0);
  EXPECT_FALSE(b.cpuPct);
  EXPECT_FALSE(b.load);
  EXPECT_EQ(b.mem.totalBytes, 0);
}

TEST(CollectMetricsTest, OptionalToolsRunWhenPresent) {
  qv::testing::TempDir dir;
  // Empty files with the execute bit are enough for the tools to be found on the search path;
  // FakeRunner supplies all of their output.
  for (auto tool : {"ufw", "fail2ban-client", "nvidia-smi", "ipmitool"}) dir.write(std::string("tools/") + tool, "", 0755);
  qv::testing::FakeClock clock;
  // Stamped in local time ten minutes before the clock, as fail2ban writes them.
  const std::string stamp = banLogStamp(localWallTime(clock.now() - std::chrono::minutes(10)));
  // Two fresh ban lines should give bansLastHour of 2. The missing none.log earlier in the list is
  // passed over.
  dir.write("f2b.log", stamp + " a [sshd] Ban 192.0.2.1\n" + stamp + " b [sshd] Ban 192.0.2.2\n");
  dir.write("proc/5/comm", "fail2ban-server\n");
  testing::FakeRunner runner;
  // ufw and fail2ban-client are run through non-interactive sudo, so their answers are keyed on
  // the full sudo command line.
  runner.answer("sudo -n ufw status", "Status: active");
  // Ping exits 1 with no output, so only the fail2ban-server process written above can make
  // fail2ban count as running.
  runner.answer("sudo -n fail2ban-client ping", "", 1);
  runner.answer(
      "nvidia-smi --query-gpu=index,name,temperature.gpu,utilization.gpu,memory.used,memory.total,power.draw,"
      "fan.speed --format=csv,noheader,nounits",
      "0, T4, 40, 1, 2, 3, 70, 0\n");
  // The BMC output does not parse, so there is no system reading and power falls back to the GPU
  // sum.
  runner.answer("ipmitool dcmi power reading", "garbage\n");
  MetricsEnvironment env;
  env.procRoot = dir.file("proc");
  env.sysRoot = dir.file("sys");
  env.mountTable = dir.file("mounts");
  env.searchPath = dir.file("tools");
  env.fail2banLogs = {dir.file("none.log"), dir.file("f2b.log")};
  env.probeT3 = false;
  env.mysqlCandidates = std::vector<std::string>{};
  testing::FixtureServices services({});
  auto manager = services.manager();
  MetricsCollector collector(runner, clock, *manager, env, {});
  auto s = collector.collectMetrics();
  EXPECT_EQ(s.firewall.ufwActive, true);
  EXPECT_TRUE(s.ips.fail2banRunning) << "the server process counts when ping is silent";
  EXPECT_EQ(s.ips.bansLastHour, 2);
  ASSERT_EQ(s.gpus.size(), 1u);
  ASSERT_TRUE(s.power);
  // The one GPU reports 70 W, and that becomes the host figure.
  EXPECT_EQ(s.power->watts, 70);
  EXPECT_EQ(s.power->source, "GPU board sensors");
}

}  // namespace
}  // namespace qv
