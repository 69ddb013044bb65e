/*
 * Reports the compile-time processor name, the host name and the executable's directory, giving
 * empty or "unknown" rather than failing.
 */
#include "platform/system_info.h"

#include <limits.h>
#include <unistd.h>

namespace qv::platform {

std::string_view archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string systemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer keeps a terminating zero even if the name is cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string executableDirectory() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  // "/opt/qv/bin/agent" gives "/opt/qv/bin"; "/agent" gives "/", not an empty string.
  return slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace qv::platform
