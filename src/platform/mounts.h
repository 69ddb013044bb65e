// The mount table and filesystem sizes: which mounted filesystems are real
// disks (block devices, not kernel or memory filesystems), how full they are,
// and which of them the kernel has made read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

inline constexpr std::string_view kMountTablePath = "/proc/self/mounts";

struct MountEntry {
  std::string device;
  std::string mountPoint;  // octal escapes (\040 ...) decoded
  std::string fsType;
  std::vector<std::string> options;

  bool readOnly() const;
};

// At most `limit` rows; malformed rows skipped.
std::vector<MountEntry> parseMountTable(std::string_view text, size_t limit = 4096);
std::optional<std::vector<MountEntry>> readMountTable(const std::string& path = std::string(kMountTablePath));

// A filesystem on a block device that holds data: device under /dev/ (loop
// devices excluded: images, snaps), not a kernel, memory, network or overlay type.
bool isRealBlockFilesystem(const MountEntry& entry);
// A real block filesystem whose type is writable by design (squashfs, iso9660
// and erofs are read-only by nature and are not reported as read-only mounts).
bool isWritableDiskFilesystem(const MountEntry& entry);

// The real block filesystems, one per device (the first mount of a device;
// bind mounts repeat it), in table order.
std::vector<MountEntry> diskMounts(const std::vector<MountEntry>& table);

struct FilesystemUsage {
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;  // free blocks of the filesystem, reserved ones included
};
std::optional<FilesystemUsage> filesystemUsage(const std::string& mountPoint);

}  // namespace qv::platform
