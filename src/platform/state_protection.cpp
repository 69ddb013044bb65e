#include "platform/state_protection.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace qv::platform {
namespace {

// The kernel keeps this attribute only for an ACL with entries beyond the
// owner, group and other bits.
constexpr const char* kAccessAclAttribute = "system.posix_acl_access";

}  // namespace

std::string stateProtection(const std::string& directory) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return "unknown";
  if (!S_ISDIR(st.st_mode)) return "broad";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "broad";
  if ((st.st_mode & 077) != 0) return "broad";
  if (::lgetxattr(directory.c_str(), kAccessAclAttribute, nullptr, 0) >= 0) return "broad";
  // No such attribute, or a filesystem without ACLs: nothing beyond the mode.
  if (errno == ENODATA || errno == ENOTSUP) return "private";
  return "broad";
}

}  // namespace qv::platform
