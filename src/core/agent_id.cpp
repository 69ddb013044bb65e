// Creates the agent id on first start and afterwards only validates it, so a
// damaged id stops start-up instead of silently renaming the agent.
#include "core/agent_id.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/state_files.h"
#include "core/text.h"
#include "platform/random_bytes.h"

namespace qv {
namespace {

// Far above any id with surrounding white space; keeps a stray large file or
// a FIFO under the name from stalling start-up.
constexpr int64_t kAgentIdReadLimit = 4096;
constexpr size_t kAgentIdBytes = 16;

bool validAgentId(std::string_view id) {
  return id.size() == 2 * kAgentIdBytes && isLowerHex(id);
}

}  // namespace

Result<std::string> loadOrCreateID(const std::string& stateDir) {
  if (auto made = ensurePrivateDirectory(stateDir); !made) return std::unexpected(made.error());
  const std::string path = joinPath(stateDir, kAgentIdFileName);
  auto stored = readPrivateRegularFileBounded(path, kAgentIdReadLimit);
  if (!stored) {
    if (!stored.error().notFound()) return std::unexpected(stored.error());
    unsigned char bytes[kAgentIdBytes];
    if (auto filled = platform::fillRandomBytes(bytes); !filled) return std::unexpected(filled.error());
    std::string id = hexLower(std::span<const unsigned char>(bytes, sizeof bytes));
    if (auto written = writePrivateFileAtomicVerified(path, id); !written) {
      return std::unexpected(written.error());
    }
    return id;
  }
  std::string id(trimSpace(*stored));
  if (!validAgentId(id)) return fail("stored agent id is invalid");
  if (::chmod(path.c_str(), 0600) != 0) return failErrno("chmod " + path, errno);
  return id;
}

}  // namespace qv
