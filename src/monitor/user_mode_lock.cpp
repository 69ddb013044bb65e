#include "monitor/user_mode_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace qv::monitor {
namespace {

// Holders keep the folder's flock for a few system calls; one kept longer is
// not one of ours, and the pass does not wait for it beyond this.
constexpr auto kFolderLockWait = std::chrono::seconds(2);
constexpr auto kFolderLockStep = std::chrono::milliseconds(5);

// A short exclusive flock of the folder for one check-and-act step. Where the
// filesystem refuses flock (some network filesystems), the step runs without it.
class FolderGuard {
 public:
  explicit FolderGuard(int dir) : dir_(dir) {
    if (dir_ < 0) return;
    const auto until = std::chrono::steady_clock::now() + kFolderLockWait;
    for (;;) {
      if (::flock(dir_, LOCK_EX | LOCK_NB) == 0) {
        locked_ = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) return;
      std::this_thread::sleep_for(kFolderLockStep);
    }
  }
  ~FolderGuard() {
    if (locked_) ::flock(dir_, LOCK_UN);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  int dir_;
  bool locked_ = false;
};

bool freshAt(const struct stat& st, Clock::WallTime now) {
  auto mtime = Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  auto age = now - mtime;
  return age < kUserModeLockFresh && age > -kUserModeLockFresh;
}

}  // namespace

UserModeLock::UserModeLock(const std::string& folder, Clock& clock)
    : dir_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
  if (!dir_) return;  // kUnavailable: the pass runs without a lock
  FolderGuard guard(dir_.get());
  if (create()) {
    state_ = State::kOurs;
    return;
  }
  if (errno != EEXIST) return;
  struct stat st {};
  if (::fstatat(dir_.get(), kUserModeLockName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Removed between the two calls (by a pass running without flock).
    if (errno == ENOENT && create()) state_ = State::kOurs;
    return;
  }
  if (freshAt(st, clock.now())) {
    state_ = State::kInProgress;
    return;
  }
  // Stale: a link is removed itself (its target is never touched); a
  // directory cannot be, and the pass then runs without a lock.
  if (::unlinkat(dir_.get(), kUserModeLockName, 0) != 0) return;
  if (create()) state_ = State::kOurs;
}

UserModeLock::~UserModeLock() {
  release();
}

bool UserModeLock::create() {
  UniqueFd fd(::openat(dir_.get(), kUserModeLockName,
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    int err = errno;
    ::unlinkat(dir_.get(), kUserModeLockName, 0);
    errno = err;
    return false;
  }
  std::string pid = std::to_string(::getpid());
  // The pid is for people; a short write leaves a lock all the same.
  ssize_t n;
  do {
    n = ::write(fd.get(), pid.data(), pid.size());
  } while (n < 0 && errno == EINTR);
  (void)n;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  file_ = std::move(fd);
  return true;
}

void UserModeLock::release() {
  if (state_ != State::kOurs) return;
  state_ = State::kUnavailable;
  {
    FolderGuard guard(dir_.get());
    struct stat st {};
    if (::fstatat(dir_.get(), kUserModeLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlinkat(dir_.get(), kUserModeLockName, 0);
    }
  }
  file_.reset();
}

}  // namespace qv::monitor
