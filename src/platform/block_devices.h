// Which whole disks hold the root filesystem, found through /sys/class/block
// so that partitions, NVMe namespaces, MMC cards, device-mapper volumes
// (LVM, LUKS) and md arrays all lead back to the physical disks beneath them.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace qv::platform {

struct BlockPaths {
  std::string sysRoot = "/sys";
  std::string mountTable = "/proc/self/mounts";
  std::string rootPath = "/";
};

// Kernel name of the block device that holds `rootPath` ("vda", "nvme0n1p2",
// "dm-0"); empty when it cannot be found.
std::string rootBlockDevice(const BlockPaths& paths = {});

// The whole disks beneath a block device: a partition gives its disk, a
// device-mapper or md device the disks of its members (followed a few levels
// deep), a whole disk itself. Empty when `sysRoot` does not know the name.
std::set<std::string> wholeDisksBeneath(const std::string& sysRoot, const std::string& name);

// Whether a device as `smartctl` names it ("/dev/sda", "/dev/nvme0") is one of
// `disks` (kernel names). An NVMe controller matches its namespaces (nvme0 ~ nvme0n1).
bool deviceIsOneOf(std::string_view device, const std::set<std::string>& disks);

}  // namespace qv::platform
