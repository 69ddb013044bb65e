// Loading or creating the reporter key: the file is read through the bounded
// private reader and written through the verified atomic writer, like every
// other state file.
#include "monitor/reporter_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "api/request_signing.h"
#include "core/state_files.h"
#include "core/text.h"

namespace qv::monitor {
namespace {

// Far above the 88 characters of a key with white space around it; keeps a
// stray large file or a FIFO under the name from stalling start-up.
constexpr int64_t kReporterKeyReadLimit = 4096;

constexpr const char* kInvalidStoredKey =
    "stored reporter key is invalid; restore it or remove the reporter in Quorvane before "
    "re-enrolling";

// Seed and public half must belong together: a key whose halves disagree
// would sign with one identity while enrolling another.
bool consistentIdentity(std::string_view key) {
  if (key.size() != kReporterIdentityBytes) return false;
  auto derived = api::SigningKey::fromSeed(key.substr(0, api::kEd25519KeyBytes));
  return derived && derived->publicKey() == key.substr(api::kEd25519KeyBytes);
}

}  // namespace

Result<std::string> loadOrCreateReporterIdentity(const std::string& stateDir) {
  if (auto made = ensurePrivateDirectory(stateDir); !made) {
    return wrapError("create state directory", made.error());
  }
  const std::string path = joinPath(stateDir, kReporterKeyFileName);
  auto stored = readPrivateRegularFileBounded(path, kReporterKeyReadLimit);
  if (!stored) {
    if (!stored.error().notFound()) return wrapError("read reporter key", stored.error());
    auto generated = api::SigningKey::generate();
    if (!generated) return wrapError("generate reporter identity", generated.error());
    std::string key = generated->seed() + generated->publicKey();
    if (auto written = writePrivateFileAtomicVerified(path, api::base64Encode(key)); !written) {
      return wrapError("persist reporter identity", written.error());
    }
    return key;
  }
  auto key = api::base64Decode(trimSpace(*stored));
  if (!key || !consistentIdentity(*key)) return fail(ErrorKind::kInvalid, kInvalidStoredKey);
  if (::chmod(path.c_str(), 0600) != 0) {
    return wrapError("protect reporter identity", failErrno("chmod " + path, errno).error());
  }
  return *key;
}

}  // namespace qv::monitor
