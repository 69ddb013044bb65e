/*
 * Finds the block device behind a path and walks sysfs down to the whole disks beneath it.
 * rootBlockDevice maps the root's device number through sysRoot/dev/block to a kernel name, or
 * falls back to the mount table's "/" row. wholeDisksBeneath hands that name to collect, which
 * climbs from a partition to its disk and then recurses through the disk's slaves/ entries until
 * it reaches devices with no members. deviceIsOneOf then compares a smartctl-style name against
 * the resulting set.
 */
#include "platform/block_devices.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/mounts.h"

namespace qv::platform {
namespace {

// Recursion stops past this depth, so a cycle of slaves/ links cannot recurse without end.
constexpr int kMaxStackDepth = 6;
// Caps both the members read from one slaves/ directory and the number of disks collected overall.
constexpr size_t kMaxMembers = 64;

// Trailing slashes are dropped first, so "/sys/block/sda/" gives "sda"; a lone "/" keeps its slash
// and yields an empty name.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  // An empty result stands for any failure, and every caller tests for it.
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool plausibleKernelName(std::string_view n) {
  if (n.empty() || n.size() > 64 || n == "." || n == "..") return false;
  for (char c : n) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

void collect(const std::string& sysRoot, const std::string& name, int depth, std::set<std::string>& out) {
  if (depth > kMaxStackDepth || !plausibleKernelName(name) || out.size() >= kMaxMembers) return;
  std::string node = sysRoot + "/class/block/" + name;
  std::string resolved = realPath(node);
  if (resolved.empty()) return;
  std::string disk = name;
  // A partition's sysfs directory holds a "partition" file and sits inside its disk's directory,
  // so the parent's name is the disk: for example, .../block/nvme0n1/nvme0n1p2 gives nvme0n1.
  if (exists(resolved + "/partition")) {
    disk = baseName(resolved.substr(0, resolved.rfind('/')));
    resolved = realPath(sysRoot + "/class/block/" + disk);
    if (resolved.empty()) return;
  }
  // Stacked devices list their members under slaves/.
  std::vector<std::string> members;
  if (DIR* d = ::opendir((resolved + "/slaves").c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (members.size() >= kMaxMembers) break;
      members.push_back(n);
    }
    ::closedir(d);
  }
  // A device with no members is a leaf, and it is recorded under its disk name rather than the
  // partition name it came in as.
  if (members.empty()) {
    out.insert(disk);
    return;
  }
  // A member may itself be a partition or a stacked device, so it goes through the same steps one
  // level deeper; disks reached twice merge in the set.
  for (const auto& m : members) collect(sysRoot, m, depth + 1, out);
}

}  // namespace

std::string rootBlockDevice(const BlockPaths& paths) {
  struct stat st{};
  // Major 0 marks an anonymous device number, which has no /dev/block entry, so the mount table is
  // used instead.
  if (::stat(paths.rootPath.c_str(), &st) == 0 && major(st.st_dev) != 0) {
    std::string link = paths.sysRoot + "/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                       std::to_string(minor(st.st_dev));
    std::string resolved = realPath(link);
    // The /dev/block/MAJOR:MINOR link resolves to the device's sysfs directory, whose last
    // component is its kernel name.
    if (!resolved.empty()) return baseName(resolved);
  }
  // Filesystems with anonymous device numbers (btrfs): the mount table's device.
  auto table = readMountTable(paths.mountTable);
  if (!table) return "";
  std::string device;
  for (const auto& e : *table) {
    if (e.mountPoint == "/" && e.device.starts_with("/dev/")) device = e.device;  // the last one wins
  }
  if (device.empty()) return "";
  std::string resolved = realPath(device);
  std::string name = baseName(resolved.empty() ? device : resolved);
  // A symlinked node such as /dev/mapper/x resolves to its dm-N target first; the name counts only
  // if sysfs lists it.
  return exists(paths.sysRoot + "/class/block/" + name) ? name : "";
}

std::set<std::string> wholeDisksBeneath(const std::string& sysRoot, const std::string& name) {
  std::set<std::string> out;
  collect(sysRoot, name, 0, out);
  return out;
}

bool deviceIsOneOf(std::string_view device, const std::set<std::string>& disks) {
  if (device.starts_with("/dev/")) device.remove_prefix(5);
  if (device.empty()) return false;
  for (const auto& d : disks) {
    if (d == device) return true;
    // nvme0 (the controller smartctl scans) holds namespaces nvme0n1, nvme0n2, ...
    if (device.starts_with("nvme") && d.size() > device.size() + 1 && d.starts_with(device) &&
        d[device.size()] == 'n') {
      // Everything after the "n" must be digits: nvme0 matches nvme0n1 and nvme0n12 but not
      // nvme0n1p2, and nvme1 fails on nvme10n1 because the character after "nvme1" there is '0',
      // not 'n'.
      bool digits = true;
      for (size_t i = device.size() + 1; i < d.size(); ++i) digits = digits && d[i] >= '0' && d[i] <= '9';
      if (digits) return true;
    }
  }
  return false;
}

}  // namespace qv::platform
