/*
 * Parses mount-table text into entries and classifies them. Device and mount point have their
 * octal escapes decoded. isRealBlockFilesystem drops devices outside /dev/, loop devices and
 * kernel, memory, network and fuse types. diskMounts keeps the first entry for each device.
 * filesystemUsage reads sizes through statvfs.
 */
#include "platform/mounts.h"

#include <sys/statvfs.h>

#include <set>

#include "platform/procfs.h"

namespace qv::platform {
namespace {

std::string decodeOctal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto isOct = [](char c) { return c >= '0' && c <= '7'; };
    // An escape needs a backslash and three octal digits, so "\040" becomes a space; "\000" and
    // values of 256 or more, such as "\777", are copied literally.
    if (text[i] == '\\' && i + 3 < text.size()) {
      if (isOct(text[i + 1]) && isOct(text[i + 2]) && isOct(text[i + 3])) {
        int v = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
        if (v > 0 && v < 256) {
          out.push_back(static_cast<char>(v));
          i += 3;
          continue;
        }
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Every separator splits, so doubled or trailing separators produce empty pieces: "a,,b" gives
// three. parseMountTable drops empty fields itself.
std::vector<std::string_view> splitOn(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

bool MountEntry::readOnly() const {
  for (const auto& o : options) {
    if (o == "ro") return true;
  }
  return false;
}

std::vector<MountEntry> parseMountTable(std::string_view text, size_t limit) {
  std::vector<MountEntry> out;
  for (auto line : splitOn(text, '\n')) {
    // Counts entries kept, not lines read, so skipped rows do not use up the limit.
    if (out.size() >= limit) break;
    std::vector<std::string_view> f;
    for (auto part : splitOn(line, ' ')) {
      if (!part.empty()) f.push_back(part);
    }
    // A trailing newline's empty last line, and any row with fewer than four fields, are skipped
    // here.
    if (f.size() < 4) continue;
    MountEntry e;
    e.device = decodeOctal(f[0]);
    e.mountPoint = decodeOctal(f[1]);
    e.fsType = f[2];
    for (auto o : splitOn(f[3], ',')) e.options.emplace_back(o);
    // Rows whose decoded mount point is not absolute are dropped after being parsed.
    if (e.mountPoint.empty() || e.mountPoint[0] != '/') continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::vector<MountEntry>> readMountTable(const std::string& path) {
  auto text = readSmallFile(path, 4 << 20);
  if (!text) return std::nullopt;
  return parseMountTable(*text);
}

bool isRealBlockFilesystem(const MountEntry& entry) {
  static const std::set<std::string_view> kNotDisks = {
      "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "ramfs", "cgroup", "cgroup2", "overlay",
      "aufs", "squashfs", "nfs", "nfs4", "cifs", "smb3", "fuse", "fuse.sshfs", "autofs", "mqueue",
      "debugfs", "tracefs", "securityfs", "pstore", "bpf", "configfs", "fusectl", "hugetlbfs",
      "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs", "selinuxfs", "zram"};
  if (!entry.device.starts_with("/dev/")) return false;
  if (entry.device.starts_with("/dev/loop")) return false;
  // Any "fuse." subtype is excluded in addition to the listed types.
  if (kNotDisks.contains(entry.fsType) || entry.fsType.starts_with("fuse.")) return false;
  return true;
}

bool isWritableDiskFilesystem(const MountEntry& entry) {
  static const std::set<std::string_view> kReadOnlyByNature = {"iso9660", "udf", "erofs", "squashfs", "cramfs"};
  return isRealBlockFilesystem(entry) && !kReadOnlyByNature.contains(entry.fsType);
}

std::vector<MountEntry> diskMounts(const std::vector<MountEntry>& table) {
  std::vector<MountEntry> out;
  std::set<std::string> devices;
  for (const auto& e : table) {
    if (!isRealBlockFilesystem(e)) continue;
    // insert reports false for a device already seen, so its later bind mounts are skipped.
    if (!devices.insert(e.device).second) continue;
    out.push_back(e);
  }
  return out;
}

std::optional<FilesystemUsage> filesystemUsage(const std::string& mountPoint) {
  struct statvfs st{};
  if (::statvfs(mountPoint.c_str(), &st) != 0) return std::nullopt;
  // f_frsize is the unit f_blocks is counted in; f_bsize is used when a filesystem reports 0.
  uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  FilesystemUsage u;
  u.totalBytes = static_cast<uint64_t>(st.f_blocks) * unit;
  // f_bfree includes blocks reserved for root, unlike f_bavail.
  u.freeBytes = static_cast<uint64_t>(st.f_bfree) * unit;
  return u;
}

}  // namespace qv::platform
