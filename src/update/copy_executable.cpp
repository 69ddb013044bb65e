/*
 * Installs an executable by copying it to "{destination}.tmp", syncing it and setting mode 0755,
 * then renaming it over the destination, so the path is replaced in one step. A failure before the
 * rename deletes the temporary file.
 */
#include "update/copy_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "core/log.h"
#include "core/state_files.h"

namespace qv::update {
namespace {

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // Short writes are resumed from where they stopped and EINTR is retried, so every byte is
    // written or an error is returned.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write", errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return ok();
}

Status copyInto(int in, int out) {
  char block[65536];
  for (;;) {
    ssize_t n = ::read(in, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read", errno);
    }
    if (n == 0) return ok();
    if (Status st = writeAll(out, block, static_cast<size_t>(n)); !st) return st;
  }
}

}  // namespace

Status copyExecutable(const std::string& source, const std::string& destination,
                      const std::function<void()>& afterRename) {
  const std::string dir = directoryOf(destination);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return failErrno("stat " + dir, errno);
    if (Status made = ensurePrivateDirectory(dir); !made) return made;
  }
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return failErrno("open " + source, errno);
  const std::string tmp = destination + ".tmp";
  // O_NOFOLLOW refuses a symbolic link at the temporary name, and O_TRUNC empties any file already
  // left there.
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
  if (!out) return failErrno("create " + tmp, errno);
  auto abandon = [&tmp](Status failure) {
    ::unlink(tmp.c_str());
    return failure;
  };
  if (Status copied = copyInto(in.get(), out.get()); !copied) return abandon(copied);
  if (::fsync(out.get()) != 0) return abandon(failErrno("fsync " + tmp, errno));
  // The mode given to open is reduced by the umask, so fchmod sets 0755 explicitly.
  if (::fchmod(out.get(), 0755) != 0) return abandon(failErrno("chmod " + tmp, errno));
  // Releasing before close keeps UniqueFd from closing the descriptor a second time and lets a
  // close error be seen.
  if (::close(out.release()) != 0) return abandon(failErrno("close " + tmp, errno));
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    return abandon(failErrno("rename " + tmp, errno));
  }
  if (afterRename) afterRename();
  // The directory is synced after the rename and the callback so the new entry is durable. A
  // failure here is only logged, since the file is already in place.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d || ::fsync(d.get()) != 0) {
    log::warning("update",
                 "qvwarden: could not sync directory " + dir + " after installing " + destination);
  }
  return ok();
}

}  // namespace qv::update
