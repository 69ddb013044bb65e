// Bounded reads and atomic, verified writes of the agent's private state
// files. The reader trusts nothing about the path between looking at it and
// opening it; the writer never exposes a partly written file under its name.
#include "core/state_files.h"

#include "base/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "platform/random_bytes.h"

namespace qv {
namespace {

// Error texts returned through fail(). The reader's four are the texts listed in the header, so
// changing one changes the documented errors.
constexpr const char* kInvalidLimit = "invalid private-state read limit";
constexpr const char* kNotBounded = "private-state object is not a bounded regular file";
constexpr const char* kChanged = "private-state object changed while opening";
constexpr const char* kExceeds = "private-state object exceeds its safety limit";
constexpr const char* kShortWrite = "short private-state write";
constexpr const char* kVerifyFailed = "private-state verification failed";

// Fresh random names tried before the writer gives up with EEXIST. Each try draws new random
// bytes.
constexpr int kTempNameAttempts = 16;
// Bytes asked for per read(2) in both readers. readFile also uses it as the size of its stack
// buffer.
constexpr size_t kReadChunk = 64 * 1024;

// Test seams are held atomically so tests can install or clear them while other threads load them.
// Null means the real path is used.
std::atomic<void (*)(const std::string&)> beforeOpenHook{nullptr};
std::atomic<int (*)(const char*, const char*)> renameHook{nullptr};

// Routes the writer's renames through the test hook when one is set, otherwise through rename(2).
// The writer reads errno after a failure, so a hook has to set it.
int renameFile(const std::string& from, const std::string& to) {
  if (auto hook = renameHook.load()) return hook(from.c_str(), to.c_str());
  return ::rename(from.c_str(), to.c_str());
}


// Directory part of `path`: "a" gives ".", "/a" gives "/", "x/y/a" gives "x/y", and "x/y/" gives
// "x/y".
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Final component after the last slash: the whole path when there is no slash, and empty when the
// path ends in "/".
std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempSuffixLength = 16;  // hex digits of randomSuffix()

// NAME when `entry` is ".NAME.tmp-" and randomSuffix()'s 16 hex digits.
std::string_view temporaryTarget(std::string_view entry) {
  // The shortest accepted entry is a dot, the marker, the 16 digits and a one-byte name, e.g.
  // ".a.tmp-" plus 16 digits (23 bytes). An empty result means the entry is not a temporary file.
  if (entry.size() < 1 + kTempMarker.size() + kTempSuffixLength + 1 || entry.front() != '.') return {};
  std::string_view suffix = entry.substr(entry.size() - kTempSuffixLength);
  if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return {};
  // Drops the leading dot and the digits, leaving "NAME.tmp-". For ".jobs.json.tmp-" plus digits,
  // rest is "jobs.json.tmp-" and the result is "jobs.json".
  std::string_view rest = entry.substr(1, entry.size() - 1 - kTempSuffixLength);
  if (!rest.ends_with(kTempMarker)) return {};
  return rest.substr(0, rest.size() - kTempMarker.size());
}

// 8 random bytes become the 16 lowercase hex digits that temporaryTarget requires. Changing either
// length stops interrupted writes from being recognised.
Result<std::string> randomSuffix() {
  unsigned char bytes[8];
  if (auto filled = platform::fillRandomBytes(bytes); !filled) return std::unexpected(filled.error());
  return hexLower(std::span<const unsigned char>(bytes, sizeof bytes));
}

// Loops because write(2) may take fewer bytes than asked. EINTR is retried, and a zero return ends
// the loop as a short write instead of spinning.
Status writeAll(int fd, std::string_view content, const std::string& path) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write " + path, errno);
    }
    if (n == 0) return fail(kShortWrite);
    done += static_cast<size_t>(n);
  }
  return ok();
}

// Makes the rename itself durable; a file system that cannot sync a
// directory (EINVAL) gives no stronger promise, so that is not a failure.
Status syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + dir, errno);
  UniqueFd guard(fd);
  if (::fsync(fd) != 0 && errno != EINVAL) return failErrno("fsync " + dir, errno);
  return ok();
}

}  // namespace

// Both hooks are replaced together. A default-constructed struct clears them.
void setPrivateStateHooksForTest(const PrivateStateTestHooks& hooks) {
  beforeOpenHook.store(hooks.beforeOpen);
  renameHook.store(hooks.renameFile);
}

// Two-phase check. lstat refuses links, non-regular and oversized files before the open. fstat on
// the open descriptor must then show the same device and inode, so an object swapped in between is
// refused.
Result<std::string> readPrivateRegularFileBounded(const std::string& path, int64_t limit) {
  // A limit of zero or below is refused before the file is touched.
  if (limit <= 0) return fail(kInvalidLimit);
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return failErrno("lstat " + path, errno);
  if (!S_ISREG(before.st_mode) || before.st_size > limit) return fail(kNotBounded);

  // The test hook runs exactly in the window between the lstat and the open.
  if (auto hook = beforeOpenHook.load()) hook(path);

  // O_NONBLOCK keeps a FIFO swapped in after the lstat from blocking the open;
  // the fstat below refuses it anyway.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failErrno("open " + path, errno);
  UniqueFd guard(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return fail(kChanged);
  }
  // Clears O_NONBLOCK again so the reads below behave as ordinary blocking reads of the regular
  // file.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return failErrno("fcntl " + path, errno);
  }

  // Reads at most one byte past the limit, so a file that grew after the lstat is still noticed.
  // With limit 10, a file grown to 15 bytes yields 11 bytes and kExceeds.
  const auto cap = static_cast<uint64_t>(limit) + 1;
  std::string data;
  // Reserves the smaller of the cap and the fstat size plus one, so a small file does not get a
  // buffer sized to the limit.
  data.reserve(
      static_cast<size_t>(std::min<uint64_t>(cap, static_cast<uint64_t>(opened.st_size) + 1)));
  while (data.size() < cap) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, cap - data.size()));
    size_t old = data.size();
    // Grows the string and reads straight into it. After every read, including a failed one, the
    // size is cut back to what was actually read.
    data.resize(old + want);
    ssize_t n = ::read(fd, data.data() + old, want);
    if (n < 0) {
      int err = errno;
      data.resize(old);
      if (err == EINTR) continue;
      return failErrno("read " + path, err);
    }
    data.resize(old + static_cast<size_t>(n));
    // A zero-byte read is end of file. Otherwise the loop stops once cap bytes are held.
    if (n == 0) break;
  }
  if (data.size() > static_cast<uint64_t>(limit)) return fail(kExceeds);
  return data;
}

Status ensurePrivateDirectory(const std::string& path) {
  if (path.empty()) return fail("private-state directory path is empty");
  // Walk the prefixes so every ancestor that is missing gets 0700, not just the last.
  size_t pos = 0;
  // "a/b/c" gives the prefixes "a", "a/b", then "a/b/c" when find returns npos, since substr(0,
  // npos) is the whole path, which also ends the loop. For "/x/y" the search starts at index 1, so
  // the first prefix is "/x".
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    // An existing entry is accepted only if stat, which follows links, shows a directory. Any
    // other mkdir error is returned.
    if (err != EEXIST) return failErrno("mkdir " + prefix, err);
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0) return failErrno("stat " + prefix, errno);
    if (!S_ISDIR(st.st_mode)) return failErrno("mkdir " + prefix, ENOTDIR);
  }
  // Only the final directory is set to 0700. Ancestors that already existed keep their mode.
  // Created ones got 0700 reduced by the umask.
  if (::chmod(path.c_str(), 0700) != 0) return failErrno("chmod " + path, errno);
  return ok();
}

// Order: directory, unique temporary file, write and fsync, close, rename over the target,
// directory fsync, read back and compare, then mode 0600. Any failure before the rename leaves the
// old file as it was.
Status writePrivateFileAtomicVerified(const std::string& path, std::string_view content) {
  const std::string dir = parentOf(path);
  if (auto made = ensurePrivateDirectory(dir); !made) return made;

  std::string temp;
  int fd = -1;
  // The loop ends on the first successful create. Only EEXIST, a name clash, leads to another
  // attempt.
  for (int attempt = 0; attempt < kTempNameAttempts && fd < 0; ++attempt) {
    auto suffix = randomSuffix();
    if (!suffix) return std::unexpected(suffix.error());
    temp = joinPath(dir, "." + baseOf(path) + std::string(kTempMarker) + *suffix);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return failErrno("create " + temp, errno);
  }
  if (fd < 0) return failErrno("create " + temp, EEXIST);

  UniqueFd file(fd);
  // The guard unlinks the temporary file on every early return until removeTemp is cleared. It
  // holds references to temp and removeTemp, and is declared after them so it is destroyed first.
  bool removeTemp = true;
  struct TempGuard {
    const std::string& name;
    bool& armed;
    ~TempGuard() {
      if (armed) ::unlink(name.c_str());
    }
  } tempGuard{temp, removeTemp};

  // Sets exactly 0600 on the descriptor, whatever the umask did to the mode given at create.
  if (::fchmod(file.get(), 0600) != 0) return failErrno("chmod " + temp, errno);
  Status written = writeAll(file.get(), content, temp);
  if (written && ::fsync(file.get()) != 0) written = failErrno("fsync " + temp, errno);
  // Closed explicitly so a close error is seen. A failed write or fsync is reported in preference
  // to it.
  int closeErr = file.closeNow();
  if (!written) return written;
  if (closeErr != 0) return failErrno("close " + temp, closeErr);

  // When the rename fails, the old target is unlinked and the rename tried once more. ENOENT from
  // unlink means there was nothing to remove.
  if (renameFile(temp, path) != 0) {
    bool oldRemoved = false;
    if (::unlink(path.c_str()) == 0) {
      oldRemoved = true;
    } else if (errno != ENOENT) {
      return failErrno("remove " + path, errno);
    }
    if (renameFile(temp, path) != 0) {
      int err = errno;
      // With the old file gone the temporary file is the only copy of the
      // new content, so it stays for the operator to recover.
      if (oldRemoved) removeTemp = false;
      return failErrno("rename " + temp, err);
    }
  }
  // After a successful rename the temporary name no longer exists, so the guard is disarmed.
  removeTemp = false;
  if (auto synced = syncDirectory(dir); !synced) return synced;

  // The limit is the content size plus one, so a longer file is refused by the reader or compares
  // unequal. Either way the result is kVerifyFailed, not the reader's own error.
  auto back = readPrivateRegularFileBounded(path, static_cast<int64_t>(content.size()) + 1);
  if (!back || *back != content) return fail(kVerifyFailed);
  if (::chmod(path.c_str(), 0600) != 0) return failErrno("chmod " + path, errno);
  return ok();
}

// Opens with plain open(2), following links, with no lstat or size checks.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + path, errno);
  UniqueFd guard(fd);
  std::string data;
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read " + path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Trailing slashes of dir (except a lone "/") and leading slashes of name are dropped. ("a/",
// "/b") gives "a/b", ("/", "b") gives "/b", and ("", "b") gives "b".
std::string joinPath(std::string_view dir, std::string_view name) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// Names are collected first and unlinked after closedir, so the directory is not changed while
// readdir walks it. A directory that cannot be opened gives 0.
size_t removeInterruptedWrites(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    std::string_view target = temporaryTarget(name);
    // A target of "." or ".." would name a directory, not a state file, so such entries are left
    // alone.
    if (target.empty() || target == "." || target == "..") continue;
    struct stat st {};
    // Only regular files are removed, never links. The target may be of any type but must exist.
    if (::lstat(joinPath(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::lstat(joinPath(dir, target).c_str(), &st) != 0) continue;  // possibly the only copy
    stale.emplace_back(name);
  }
  ::closedir(d);
  size_t removed = 0;
  for (const auto& name : stale) {
    if (::unlink(joinPath(dir, name).c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace qv
