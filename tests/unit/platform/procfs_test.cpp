/*
 * Tests the procfs and sysfs readers against fixed text or temporary trees. It covers process
 * names from exe, cmdline and comm; the process list; the load, memory and CPU parsers; the mount
 * table filtered to disk filesystems; filesystem usage; and the walk from a block device to its
 * whole disks. BlockTree builds the /sys layout that wholeDisksBeneath reads, and two tests run
 * against this machine's own root.
 */
#include "platform/procfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/block_devices.h"
#include "platform/mounts.h"
#include "support/temp_dir.h"

namespace qv::platform {
namespace {

using namespace std::string_literals;

TEST(ProcessNameTest, ExecutableBaseNameFirstThenWholeStartName) {
  struct Case {
    const char* what;
    std::string exe, cmdline, comm;
    std::vector<std::string> names;
  };
  // The exe basename comes first, with a (deleted) suffix ignored, and comm follows without its
  // newline unless it repeats that name or is a prefix of it. With no exe, a 15-character comm is
  // taken as cut short and replaced by the argv[0] basename. A shorter comm never consults
  // argv[0], so a rewritten title is not used.
  std::vector<Case> cases = {
      {"exe link wins over comm", "/usr/sbin/nginx", "", "nginx\n", {"nginx"}},
      {"symlinked program keeps its start name", "/usr/bin/redis-check-rdb", "", "redis-server\n",
       {"redis-check-rdb", "redis-server"}},
      {"replaced executable", "/usr/sbin/mariadbd (deleted)", "", "mariadbd\n", {"mariadbd"}},
      {"unreadable link: comm", "", "", "sshd\n", {"sshd"}},
      {"comm cut at 15: argv[0] restores it", "", "/usr/bin/prometheus-node-exporter\0--web"s,
       "prometheus-node", {"prometheus-node-exporter"}},
      {"comm cut at 15, exe known: exe only", "/usr/bin/prometheus-node-exporter",
       "/usr/bin/prometheus-node-exporter\0"s, "prometheus-node", {"prometheus-node-exporter"}},
      {"rewritten argv[0] is not used", "", "nginx: worker process\0"s, "nginx", {"nginx"}},
  };
  for (const auto& c : cases) EXPECT_EQ(processNames(c.exe, c.cmdline, c.comm), c.names) << c.what;
}

TEST(ProcessListTest, ReadsFixtureTree) {
  qv::testing::TempDir dir;
  dir.write("proc/1/comm", "init\n");
  dir.write("proc/250/comm", "redis-server\n");
  std::filesystem::create_symlink("/usr/bin/redis-check-rdb", dir.file("proc/250/exe"));
  dir.write("proc/self/comm", "x\n");  // not a pid
  dir.write("proc/77/status", "no comm: a process that ended\n");
  auto list = listProcesses(dir.file("proc"));
  ASSERT_TRUE(list);
  // Only numeric directories with a comm file are listed, pid 1 ahead of 250: self is not a pid,
  // and 77 has no comm.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].pid, 1);
  EXPECT_EQ((*list)[0].name, "init");
  EXPECT_EQ((*list)[1].names, (std::vector<std::string>{"redis-check-rdb", "redis-server"}));
  // A missing root gives no list at all rather than an empty one.
  EXPECT_FALSE(listProcesses(dir.file("nope")));
}

TEST(ProcFilesTest, ParsersTakeOnlyWhatIsThere) {
  // Only the first three fields are averages; the run-queue count and last pid are not taken.
  EXPECT_EQ(parseLoadAverage("0.52 0.58 0.59 1/467 12345\n"), (std::vector<double>{0.52, 0.58, 0.59}));
  // A bad field is skipped and later ones are still read, so the result can hold fewer than three
  // values.
  EXPECT_EQ(parseLoadAverage("0.5 x 1.5"), (std::vector<double>{0.5, 1.5}));
  EXPECT_TRUE(parseLoadAverage("").empty());

  auto m = parseMemInfo("MemTotal:       16314452 kB\nMemFree:  100 kB\nMemAvailable:   12000000 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->totalKiB, 16314452u);
  EXPECT_EQ(m->availableKiB, 12000000u);
  // Without MemAvailable, available is MemFree plus Buffers plus Cached: 100 + 50 + 250 = 400.
  auto old = parseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->availableKiB, 400u) << "kernels without MemAvailable";
  // MemTotal is required; without it there is no result.
  EXPECT_FALSE(parseMemInfo("MemFree: 1 kB\n"));

  auto t = parseCpuTimes("cpu  100 5 50 800 20 3 2 0 0 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(t);
  // Only the aggregate cpu line counts. Total sums its fields, 100+5+50+800+20+3+2 = 980, and busy
  // leaves out idle 800 and iowait 20, giving 160.
  EXPECT_EQ(t->total, 980u);
  EXPECT_EQ(t->busy, 160u) << "idle and iowait are not busy";
  EXPECT_FALSE(parseCpuTimes("intr 1 2 3\n"));
  // One non-numeric field rejects the whole line.
  EXPECT_FALSE(parseCpuTimes("cpu 1 2 x 4 5\n"));
}

TEST(MountTableTest, OnlyRealBlockFilesystemsOncePerDevice) {
  auto table = parseMountTable(
      "proc /proc proc rw 0 0\n"
      "/dev/vda1 / ext4 rw,relatime 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/vda1 /var/lib/docker ext4 rw 0 0\n"  // bind mount of the same device
      "/dev/mapper/vg-data /srv/my\\040data xfs ro,noatime 0 0\n"
      "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
      "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"
      "/dev/sr0 /media/cd iso9660 ro 0 0\n"
      "//nas/share /mnt/nas cifs rw 0 0\n"
      "broken line\n");
  // Kept are the first vda1 mount, the xfs mount with its octal escape turned into a space, and
  // the CD. Dropped are the pseudo and network filesystems, the loop-backed squashfs, overlay, the
  // second vda1 mount and the malformed line.
  auto disks = diskMounts(table);
  std::vector<std::string> mounts;
  for (const auto& d : disks) mounts.push_back(d.mountPoint);
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/srv/my data", "/media/cd"}));
  EXPECT_TRUE(disks[1].readOnly());
  // iso9660 is listed as a disk mount but is not a writable disk filesystem.
  EXPECT_FALSE(isWritableDiskFilesystem(disks[2])) << "a CD is read-only by nature";
}

// Runs against this machine's root; a path that does not exist gives no result.
TEST(FilesystemUsageTest, RootHasSize) {
  auto u = filesystemUsage("/");
  ASSERT_TRUE(u);
  EXPECT_GT(u->totalBytes, 0u);
  EXPECT_LE(u->freeBytes, u->totalBytes);
  EXPECT_FALSE(filesystemUsage("/no/such/mount"));
}

// A /sys/class/block tree as the kernel lays it out: entries are links into
// /sys/devices, partitions sit inside their disk, stacked devices list slaves/.
class BlockTree {
 public:
  // A disk is a directory directly under devices, linked from class/block.
  void disk(const std::string& name) { node("devices/" + name, name); }
  // A partition sits inside its disk's directory and carries a partition file.
  void partition(const std::string& disk, const std::string& name) {
    dir_.write("devices/" + disk + "/" + name + "/partition", "1\n");
    node("devices/" + disk + "/" + name, name);
  }
  // A stacked device lives under devices/virtual and names each member with an empty file in
  // slaves.
  void stacked(const std::string& name, const std::vector<std::string>& members) {
    for (const auto& m : members) dir_.write("devices/virtual/" + name + "/slaves/" + m, "");
    node("devices/virtual/" + name, name);
  }
  std::string root() const { return dir_.path(); }

 private:
  // class/block is created on every call, so nodes can be added in any order.
  void node(const std::string& target, const std::string& name) {
    std::filesystem::create_directories(dir_.file(target));
    std::filesystem::create_directories(dir_.file("class/block"));
    std::filesystem::create_symlink(dir_.file(target), dir_.file("class/block/" + name));
  }
  qv::testing::TempDir dir_;
};

TEST(BlockDevicesTest, RootDisksOfEveryLayout) {
  BlockTree sys;
  sys.disk("sda");
  sys.partition("sda", "sda2");
  sys.disk("nvme0n1");
  sys.partition("nvme0n1", "nvme0n1p2");
  sys.disk("mmcblk0");
  sys.partition("mmcblk0", "mmcblk0p1");
  sys.disk("sdb");
  sys.partition("sdb", "sdb1");
  sys.disk("sdc");
  sys.partition("sdc", "sdc1");
  sys.stacked("md0", {"sdb1", "sdc1"});
  sys.stacked("dm-0", {"nvme0n1p2"});
  sys.stacked("dm-1", {"dm-0"});  // LVM on LUKS
  sys.disk("vda");
  struct Case {
    std::string device;
    std::set<std::string> disks;
  };
  // Expected sets follow the layout above: dm-1 reaches nvme0n1 through dm-0 and nvme0n1p2, and
  // md0 reaches the disks of both its members. An unknown name or a path that climbs out of the
  // class directory gives an empty set.
  std::vector<Case> cases = {{"sda2", {"sda"}},        {"nvme0n1p2", {"nvme0n1"}}, {"mmcblk0p1", {"mmcblk0"}},
                             {"md0", {"sdb", "sdc"}},  {"dm-1", {"nvme0n1"}},      {"vda", {"vda"}},
                             {"nosuch", {}},           {"../etc", {}}};
  for (const auto& c : cases) EXPECT_EQ(wholeDisksBeneath(sys.root(), c.device), c.disks) << c.device;
}

TEST(BlockDevicesTest, SmartctlNamesMatchKernelDisks) {
  std::set<std::string> disks = {"sda", "nvme0n1"};
  EXPECT_TRUE(deviceIsOneOf("/dev/sda", disks));
  EXPECT_TRUE(deviceIsOneOf("/dev/nvme0", disks)) << "the controller smartctl scans";
  EXPECT_FALSE(deviceIsOneOf("/dev/nvme1", disks));
  EXPECT_FALSE(deviceIsOneOf("/dev/sdb", disks));
  // A controller name matches the namespace disks under it, but a bare prefix such as nvme0n does
  // not match nvme0n1x.
  EXPECT_FALSE(deviceIsOneOf("/dev/nvme0n", {"nvme0n1x"}));
}

TEST(BlockDevicesTest, RootOfThisMachineIsFound) {
  // Whatever the machine, the root device must lead to at least one disk when it is a block device.
  auto root = rootBlockDevice();
  if (root.empty()) GTEST_SKIP() << "the root filesystem is not on a block device here";
  // Reaching no disk at all means the walk failed to follow this machine's real layout.
  EXPECT_FALSE(wholeDisksBeneath("/sys", root).empty()) << root;
}

}  // namespace
}  // namespace qv::platform
