/*
 * Reads the last limit bytes of a regular file with positioned reads from an offset computed once
 * from fstat, then drops the partial first line.
 */
#include "core/file_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"

namespace qv {

Result<std::string> tailRegularFile(const std::string& path, int64_t limit, TailLinks links) {
  if (limit < 0) return fail(ErrorKind::kInvalid, "invalid tail limit");
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // With O_NOFOLLOW, a final symbolic link makes open fail with ELOOP, which is reported as "not a
  // regular file".
  if (links == TailLinks::kRefuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    if (errno == ELOOP) return fail(ErrorKind::kInvalid, "not a regular file: " + path);
    return failErrno("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failErrno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::kInvalid, "not a regular file: " + path);
  const int64_t size = st.st_size;
  // Size 1000 with limit 300 gives start 700 and 300 bytes to read. Size 200 gives start 0 and all
  // 200 bytes.
  const int64_t start = size > limit ? size - limit : 0;
  std::string data;
  data.resize(static_cast<size_t>(std::min(limit, size - start)));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n =
        ::pread(fd.get(), data.data() + got, data.size() - got, static_cast<off_t>(start) + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("read " + path, errno);
    }
    if (n == 0) break;  // the file shrank while reading
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  // Only a cut read loses its first line; with no newline in the text, the result is empty.
  if (start > 0) {
    auto nl = data.find('\n');
    data.erase(0, nl == std::string::npos ? data.size() : nl + 1);
  }
  return data;
}

}  // namespace qv
