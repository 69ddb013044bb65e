/*
 * Looks up a uid with getpwuid_r, growing the buffer on ERANGE, and returns one picked field;
 * userName and userHome differ only in that field.
 */
#include "platform/users.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qv::platform {
namespace {

// Entries larger than this are not worth the memory: such a database is broken.
constexpr size_t kMaxEntryBuffer = 1u << 20;

template <typename Pick>
std::optional<std::string> lookUp(uint32_t uid, Pick pick) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf can return -1 when there is no fixed size, so 4096 is used.
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    // Doubling from 4096 reaches 1 MiB after eight retries; ERANGE after that gives nullopt.
    if (rc == ERANGE && buffer.size() < kMaxEntryBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    const char* value = pick(entry);
    // An empty field counts as missing.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  }
}

}  // namespace

std::optional<std::string> userName(uint32_t uid) {
  return lookUp(uid, [](const passwd& p) { return p.pw_name; });
}

std::optional<std::string> userHome(uint32_t uid) {
  return lookUp(uid, [](const passwd& p) { return p.pw_dir; });
}

}  // namespace qv::platform
