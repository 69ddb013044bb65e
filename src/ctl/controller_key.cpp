/*
 * Loads the controller's Ed25519 signing key from a private file and turns one request into the
 * four signature header lines. loadControllerKey checks the path with lstat before reading, so a
 * symlink or a file open to group or others is refused before any content is used. The file holds
 * base64 text whose decoded length must equal kEd25519KeyBytes. signatureHeaders signs with the
 * current wall-clock second and a new random nonce on every call.
 */
#include "ctl/controller_key.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "core/state_files.h"
#include "core/text.h"

namespace qv::ctl {

std::string defaultControllerDir() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to the working directory, giving "./.config/qvwarden-ctl".
  return std::string(home && *home ? home : ".") + "/.config/qvwarden-ctl";
}

Result<api::SigningKey> loadControllerKey(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink at `path` reaches the S_ISREG test as a link and is
  // refused.
  if (::lstat(path.c_str(), &st) != 0) {
    return fail("cannot read key file " + path + "; create one with \"qvwarden-ctl keygen\"");
  }
  if (!S_ISREG(st.st_mode)) return fail("key file " + path + " is not a regular file");
  // 077 masks the group and other bits: mode 0640 is refused, while 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0) {
    return fail("key file " + path + " is accessible by others; chmod 600 it");
  }
  auto text = readPrivateRegularFileBounded(path, 4096);
  if (!text) return fail("cannot read key file " + path + ": " + text.error().message);
  // Surrounding whitespace, such as the newline keygen writes after the seed, is trimmed before
  // decoding.
  auto seed = api::base64Decode(trimSpace(*text));
  if (!seed || seed->size() != api::kEd25519KeyBytes) {
    return fail("key file " + path + " does not hold an Ed25519 key");
  }
  return api::SigningKey::fromSeed(*seed);
}

Result<std::vector<std::string>> signatureHeaders(const api::SigningKey& key,
                                                  const std::string& method,
                                                  const std::string& target,
                                                  const std::string& body) {
  auto h = api::signRequest(key, method, target, body, static_cast<int64_t>(std::time(nullptr)),
                            api::randomNonce());
  if (!h) return std::unexpected(h.error());
  return std::vector<std::string>{std::string(api::kKeyHeader) + ": " + h->keyID,
                                  std::string(api::kTimestampHeader) + ": " + h->timestamp,
                                  std::string(api::kNonceHeader) + ": " + h->nonce,
                                  std::string(api::kSignHeader) + ": " + h->signature};
}

}  // namespace qv::ctl
