/*
 * Decides which paths a "path:" log source may read, and reads their tail. canonicalLogPath
 * resolves a path with realpath, then checks the resolved, normalised text against the refused
 * fragments, the accepted endings and the approved roots. tailVerifiedRegularFile later opens that
 * resolved path without following links. It confirms through device and inode that this is the
 * file lstat checked, then reads at most the last kTailByteLimit bytes.
 */
#include "diagnostics/log_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/unique_fd.h"
#include "core/text.h"

namespace qv::diagnostics {

namespace {

// Matched anywhere in the lower-cased resolved path, so names such as "app.key.log" or
// "/var/log/.env.log" are refused as well.
constexpr std::array<std::string_view, 10> kRefusedFragments = {
    "/.ssh/",     "shadow", "/etc/passwd", "/etc/sudoers", "id_rsa",
    "id_ed25519", ".pem",   ".key",        "kcpassword",   ".env"};
// An allowed file must end in one of these.
constexpr std::array<std::string_view, 3> kAcceptedEndings = {".log", ".err", ".out"};

// Lower case, forward slashes, and no leading volume name ("c:"), so the
// fragment and root checks see one spelling of a path.
std::string normaliseForChecks(std::string_view path) {
  std::string text = toLowerAscii(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // "C:\ProgramData\App\x.log" becomes "/programdata/app/x.log"; only a letter followed by ":" is
  // removed.
  if (text.size() >= 2 && text[1] == ':' && text[0] >= 'a' && text[0] <= 'z') text.erase(0, 2);
  return text;
}

// A lone "/" is kept.
std::string_view withoutTrailingSlash(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Opens without following a link in any component; the path was resolved
// already, so a link found now was swapped in after the check.
int openNoLinks(const std::string& path) {
  struct open_how how {};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // With RESOLVE_NO_SYMLINKS, a link in any component makes the open fail; O_NONBLOCK keeps the
  // open from waiting on a FIFO.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // The plain open fallback only refuses a link in the last component.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // Kernels (or seccomp filters) without openat2: at least the final component.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
  return static_cast<int>(fd);
}

}  // namespace

const std::vector<std::string>& approvedLogRoots() {
  static const std::vector<std::string> roots = {
      "/var/log",          "/private/var/log",      "/library/logs", "/usr/local/var",
      "/opt/homebrew/var", "/usr/local/mysql/data", "/programdata"};
  return roots;
}

bool pathInsideApprovedLogRoot(std::string_view normalisedPath,
                               const std::vector<std::string>& roots) {
  std::string_view path = withoutTrailingSlash(normalisedPath);
  for (const auto& rootText : roots) {
    // Roots are normalised here, so they may be given in any case or with backslashes.
    std::string normalisedRoot = normaliseForChecks(rootText);
    std::string_view root = withoutTrailingSlash(normalisedRoot);
    if (path == root) return true;
    // The next character must be "/", so "/var/logs/x.log" is not inside "/var/log".
    if (path.size() > root.size() && startsWith(path, root) && path[root.size()] == '/')
      return true;
  }
  return false;
}

bool pathInsideApprovedLogRoot(std::string_view normalisedPath) {
  return pathInsideApprovedLogRoot(normalisedPath, approvedLogRoots());
}

CanonicalLogPath canonicalLogPath(std::string_view path, const std::vector<std::string>& roots) {
  std::string_view trimmed = trimSpace(path);
  // Any "..", even inside a name such as "a..log", refuses the path before it is resolved.
  if (trimmed.empty() || trimmed.front() != '/' || containsText(trimmed, "..")) return {};
  if (trimmed.find('\0') != std::string_view::npos) return {};

  std::string input(trimmed);
  char buffer[PATH_MAX];
  // A realpath failure (missing file, unreadable folder, too long) gives an empty resolved path.
  if (::realpath(input.c_str(), buffer) == nullptr) return {};
  CanonicalLogPath result{.resolved = buffer, .allowed = false};

  struct stat st {};
  // From here on the resolved path is returned, but allowed stays false unless every check below
  // passes.
  if (::stat(result.resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return result;

  std::string normalised = normaliseForChecks(result.resolved);
  // Fragments are tested on the resolved path, so a link named x.log that points at a key file is
  // refused.
  for (auto fragment : kRefusedFragments) {
    if (containsText(normalised, fragment)) return result;
  }
  bool ending = false;
  for (auto suffix : kAcceptedEndings) ending = ending || endsWith(normalised, suffix);
  // "/var/log/nginx/error.log" is allowed; "/var/log/nginx/error.log.1" is not, because of its
  // ending.
  result.allowed = ending && pathInsideApprovedLogRoot(normalised, roots);
  return result;
}

CanonicalLogPath canonicalLogPath(std::string_view path) {
  return canonicalLogPath(path, approvedLogRoots());
}

Result<std::string> tailVerifiedRegularFile(const std::string& path, size_t lines) {
  struct stat before {};
  // lstat does not follow links, so a path that is itself a link is refused here.
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode))
    return fail(ErrorKind::kInvalid, "not a regular file");

  UniqueFd fd(openNoLinks(path));
  if (!fd) {
    int err = errno;
    // Both errors mean a link appeared in the path after it was resolved.
    if (err == ELOOP || err == EXDEV)
      return fail(ErrorKind::kRefused, "file changed while opening");
    return failErrno("open " + path, err);
  }
  struct stat opened {};
  // The same device and inode as the lstat show that the opened file is the one that was checked.
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    return fail(ErrorKind::kRefused, "file changed while opening");
  }

  const auto size = static_cast<uint64_t>(opened.st_size);
  // A 10,485,760-byte file gives start 2,097,152, and the last 8,388,608 bytes are read.
  const uint64_t start = size > kTailByteLimit ? size - kTailByteLimit : 0;
  std::string text;
  text.resize(static_cast<size_t>(std::min<uint64_t>(size, kTailByteLimit)));
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n =
        ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(start + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read " + path, errno);
    }
    if (n == 0) break;  // the file shrank while reading
    got += static_cast<size_t>(n);
  }
  text.resize(got);

  // Reading began mid-file, so the first partial line is dropped; text with no line feed at all is
  // dropped entirely.
  if (start > 0) {
    auto newline = text.find('\n');
    text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
  }
  bool finalNewline = !text.empty() && text.back() == '\n';
  if (finalNewline) text.pop_back();
  // A file holding a single line feed returns "\n"; an empty file returns "".
  if (text.empty()) return finalNewline ? std::string("\n") : std::string();

  // Walk back from the end: only the kept lines are ever copied.
  size_t keep = std::max<size_t>(lines, 1);
  // A lines value of 0 is treated as 1.
  size_t from = text.size();
  size_t found = 0;
  while (from > 0) {
    // Each line feed found ends one kept line: for "a\nb\nc" and 2 lines, the second line feed
    // from the end is at index 1, so "b\nc" is kept.
    size_t pos = text.rfind('\n', from - 1);
    if (pos == std::string::npos) {
      from = 0;
      break;
    }
    if (++found == keep) {
      from = pos + 1;
      break;
    }
    from = pos;
  }
  std::string tail = text.substr(from);
  // The final line feed removed above is put back.
  if (finalNewline) tail.push_back('\n');
  return tail;
}

}  // namespace qv::diagnostics
